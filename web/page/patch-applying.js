// SPDX-License-Identifier: MIT
// Applying a patch in a worker (worker/applying-job.js), for the apply card and the
// patch pages: the check, the wait before writing, the progress and the
// texts of the core's refusals. A patch compressed with gzip is
// decompressed by the worker first, with its own progress.
import { Job, Reply, keepFailed } from '../shared/messages.js';
import { Refusal, bytes, patchedName, setProgress, setStatus } from './ui.js';
import { newWorker, postJob } from './asking-workers.js';

// The texts of the core's refusals, by the names of its statuses.
const APPLY_REFUSALS = {
  NotAPatch: (patch) =>
    `${patch.name} is not a patch: it does not begin with the signature ZRK10. Nothing was written.`,
  UnknownMethod: (patch) =>
    `${patch.name} uses an encoding method that this page does not know, perhaps from a newer ` +
    'version of the patch format. Nothing was written.',
  NegativeOffset: (patch) =>
    `${patch.name} is damaged: one of its records points before the start of the file. ` +
    'Nothing was written.',
  Damaged: (patch) =>
    `${patch.name} is damaged: it ends in the middle of a record, so part of it is missing. ` +
    'Nothing was written.',
};

export const descriptionLine = (description) => `Patch Description : ${description}`;

// Checks the whole patch for the card job, tells checked(summary) what it
// will do, then waits for beforeWriting(summary, description) before the
// worker writes anything: it builds the patched file as a Blob made of
// slices of the original and the patch's new bytes, or, with the handle of
// the file to patch, writes the records into that file. The patched file
// comes as a File named as it downloads, of the length the patch gives, or
// the job fails: nothing is ever offered cut short.
export function buildPatched(job, { original, patch, handle, readOnly }, { checked = () => {}, beforeWriting }) {
  const worker = newWorker();
  return new Promise((resolve, reject) => {
    let description = '', length = null;
    worker.onerror = (event) => reject(new Error(event.message || 'the page\'s worker stopped without a word'));
    worker.onmessage = ({ data }) => {
      if (data.type === Reply.Decompressing) {
        setStatus(job, 'working', `Decompressing ${patch.name}…`);
      } else if (data.type === Reply.Described) {
        description = data.description;
        setStatus(job, 'working', `${descriptionLine(description)}\nChecking the patch…`);
      } else if (data.type === Reply.Checked) {
        length = data.summary.length;
        checked(data.summary);
        beforeWriting(data.summary, description).then(() => {
          if (!handle) setStatus(job, 'working', `${descriptionLine(description)}\nPutting the patched file together…`);
          worker.postMessage({ job: Job.Go });
        }, reject);
      } else if (data.type === Reply.Writing) {
        setStatus(job, 'working', `${descriptionLine(description)}\nWriting into ${handle.name}…`);
      } else if (data.type === Reply.Progress) {
        setProgress(job, data.done, data.total);
      } else if (data.type === Reply.Refused) {
        reject(new Refusal(APPLY_REFUSALS[data.reason](patch)));
      } else if (data.type === Reply.Error) {
        reject(new Refusal(data.message));
      } else if (data.type === Reply.Applied) {
        const { result } = data;
        if (!handle && result.size !== length) {
          reject(new Refusal(keepFailed(`it came out ${bytes(result.size)} long, not the ${bytes(length)} ` +
            'the patch gives')));
          return;
        }
        const named = handle ? result : new File([result], patchedName(original.name), { type: 'application/octet-stream' });
        resolve({ description, result: named, records: data.records });
      }
    };
    postJob(worker, { job: Job.Apply, original, patch, handle, readOnly, wait: true }).catch(reject);
  }).finally(() => worker.terminate());
}
