// SPDX-License-Identifier: MIT
// Starting the page's workers (worker/main.js) and sending them their jobs, and
// the two small questions the page asks of the core through one: whether
// its statuses are the page's, and whether a file starts like a patch.
import { Job, Reply, checkStatuses } from '../shared/messages.js';
import { withLines } from './reading-for-workers.js';

// The worker's source is part of this page, so that the page works opened
// from disk, where a separate script could not be loaded into a worker.
const workerUrl = URL.createObjectURL(
  new Blob([document.getElementById('worker-source').textContent], { type: 'text/javascript' }));

export const newWorker = () => new Worker(workerUrl);

// Whether the page reads the files for its workers (reading-for-workers.js),
// decided once, as the page opens, by asking a worker to read a Blob the
// page made. "#reading=page" at the end of the page's address has the page
// read for its workers wherever it is opened, to try that path. The
// decision is the data-reading of the page's root element: page, or workers.
const readsOnPage = (async () => {
  if (new URLSearchParams(location.hash.slice(1)).get('reading') === 'page') return true;
  const worker = newWorker();
  try {
    return await new Promise((resolve) => {
      worker.onerror = () => resolve(true);
      worker.onmessage = ({ data }) => resolve(data.type !== Reply.Probed || !data.readable);
      worker.postMessage({ job: Job.Probe, blob: new Blob([new Uint8Array(1)]) });
    });
  } finally {
    worker.terminate();
  }
})().then((onPage) => {
  document.documentElement.dataset.reading = onPage ? 'page' : 'workers';
  return onPage;
});

// Sends the worker its job, the files in it read by the page where the
// workers cannot read them.
export async function postJob(worker, message, transfer = []) {
  if (await readsOnPage) worker.postMessage(...withLines(message, transfer));
  else worker.postMessage(message, transfer);
}

// Runs one job in a worker of its own and resolves to its one reply of type.
function ask(message, type) {
  const worker = newWorker();
  return new Promise((resolve, reject) => {
    worker.onerror = (event) => reject(new Error(event.message));
    worker.onmessage = ({ data }) => {
      if (data.type === type) resolve(data);
      else if (data.type === Reply.Error) reject(new Error(data.message));
    };
    postJob(worker, message).catch(reject);
  }).finally(() => worker.terminate());
}

// Rejects unless the core's statuses are the ones shared/messages.js names.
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
    postJob(worker, { job: Job.Describe, patch }).catch(reject);
  }).finally(() => worker.terminate());
}
