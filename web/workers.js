// SPDX-License-Identifier: MIT
// Starting the page's workers (worker.js), and the two small questions the
// page asks of the core through one: whether its statuses are the page's,
// and whether a file starts like a patch.
import { Job, Reply, checkStatuses } from './messages.js';

// The worker's source is part of this page, so that the page works opened
// from disk, where a separate script could not be loaded into a worker.
const workerUrl = URL.createObjectURL(
  new Blob([document.getElementById('worker-source').textContent], { type: 'text/javascript' }));

export const newWorker = () => new Worker(workerUrl);

// Runs one job in a worker of its own and resolves to its one reply of type.
function ask(message, type) {
  const worker = newWorker();
  return new Promise((resolve, reject) => {
    worker.onerror = (event) => reject(new Error(event.message));
    worker.onmessage = ({ data }) => {
      if (data.type === type) resolve(data);
      else if (data.type === Reply.Error) reject(new Error(data.message));
    };
    worker.postMessage(message);
  }).finally(() => worker.terminate());
}

// Rejects unless the core's statuses are the ones messages.js names.
export async function checkCore() {
  const { text } = await ask({ job: Job.Statuses }, Reply.Statuses);
  checkStatuses(text);
}

export async function startsLikePatch(file) {
  return (await ask({ job: Job.Sniff, file }, Reply.Sniffed)).patch;
}

// The description of a patch; rejects with the name of the core's status
// when its header is refused.
export async function describePatch(patch) {
  const worker = newWorker();
  return new Promise((resolve, reject) => {
    worker.onerror = (event) => reject(new Error(event.message));
    worker.onmessage = ({ data }) => {
      if (data.type === Reply.Described) resolve(data.description);
      else if (data.type === Reply.Refused) reject(Object.assign(new Error(data.reason), { reason: data.reason }));
      else if (data.type === Reply.Error) reject(new Error(data.message));
    };
    worker.postMessage({ job: Job.Describe, patch });
  }).finally(() => worker.terminate());
}
