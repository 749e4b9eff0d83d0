// SPDX-License-Identifier: MIT
// The apply card: checks the patch and builds the patched file in a worker
// (applying-job.js), says what the patch will do, and offers the result for
// download, or writes it into the file itself.
import { runJob, sumsOf } from './job-runner.js';
import { Job, Reply } from './messages.js';
import { $, Refusal, bytes, chosenFile, download, recordCount, setProgress, setStatus } from './ui.js';
import { newWorker } from './workers.js';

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

const descriptionLine = (description) => `Patch Description : ${description}`;

// Shows what the patch will do, found by its check, before anything is
// written; its figures are also the element's data attributes.
function showSummary({ records, bytes: written, first, last, length, originalLength }) {
  const summary = $('apply-summary');
  const data = { records, bytes: written, first, last, length };
  for (const [name, value] of Object.entries(data)) {
    if (value >= 0) summary.dataset[name] = String(value);
    else delete summary.dataset[name];
  }
  const number = (value) => value.toLocaleString('en');
  const lines = [];
  if (written === 0) {
    lines.push(`The patch has ${number(records)} record${records === 1 ? '' : 's'} and writes nothing: ` +
      'the patched file is the file to patch.');
  } else {
    lines.push(`The patch has ${number(records)} record${records === 1 ? ', which writes' : 's, which write'} ` +
      `${bytes(written)} between offsets ${number(first)} and ${number(last)}.`);
  }
  lines.push(`The patched file will be ${bytes(length)} long` +
    (length === originalLength ? ', as long as the file to patch.' : '.'));
  summary.replaceChildren(...lines.map((line) => Object.assign(document.createElement('p'), { textContent: line })));
  if (length > originalLength) {
    const warning = document.createElement('p');
    warning.className = 'warning';
    warning.textContent = `Warning: this patch writes past the end of the file to patch ` +
      `(${bytes(originalLength)}), so the patched file will be ${bytes(length - originalLength)} longer. ` +
      'Patches for disc images hardly ever do that: check that you chose the right file to patch.';
    summary.append(warning);
  }
  summary.hidden = false;
}

// Checks the whole patch and builds the patched file as a Blob made of
// slices of the original and the patch's new bytes.
// With the handle of the file to patch, the worker writes the records into
// that file instead.
function buildPatched(original, patch, handle) {
  const worker = newWorker();
  return new Promise((resolve, reject) => {
    let description = '';
    worker.onerror = (event) => reject(new Error(event.message));
    worker.onmessage = ({ data }) => {
      if (data.type === Reply.Described) {
        description = data.description;
        setStatus('apply', 'working', `${descriptionLine(description)}\nChecking the patch…`);
      } else if (data.type === Reply.Checked) {
        showSummary(data.summary);
        if (!handle) setStatus('apply', 'working', `${descriptionLine(description)}\nPutting the patched file together…`);
      } else if (data.type === Reply.Writing) {
        setStatus('apply', 'working', `${descriptionLine(description)}\nWriting into ${handle.name}…`);
      } else if (data.type === Reply.Progress) {
        setProgress('apply', data.done, data.total);
      } else if (data.type === Reply.Refused) {
        reject(new Refusal(APPLY_REFUSALS[data.reason](patch)));
      } else if (data.type === Reply.Error) {
        reject(new Refusal(data.message));
      } else if (data.type === Reply.Applied) {
        resolve({ description, result: data.result, records: data.records });
      }
    };
    worker.postMessage({ job: Job.Apply, original, patch, handle });
  }).finally(() => worker.terminate());
}

export function applyAndDownload() {
  return runJob('apply', async () => {
    const original = chosenFile('apply-original', 'the file to patch');
    const patch = chosenFile('apply-patch', 'the patch');
    sumsOf('apply', 'apply-original-sums', original, `Reading ${original.name} once more…`);
    const { description, result, records } = await buildPatched(original, patch);
    download('apply', result, original.name);
    sumsOf('apply', 'apply-result-sums', result,
      'Reading the whole patched file once, which means reading the whole file to patch once more…',
      `The patched ${original.name}`);
    return `${descriptionLine(description)}\nPatched: ${recordCount(records)} ` +
      `applied. The patched file downloads as ${original.name}; the file you chose is unchanged.`;
  });
}

// Writes the patch's records into the file itself, through the File System
// Access API. The browser writes into a copy that it keeps beside the file
// and puts it in the file's place once all is written; a refused patch or a
// failed write leaves the file as it was.
export function applyInPlace() {
  return runJob('apply', async () => {
    const patch = chosenFile('apply-patch', 'the patch (then you choose the file to patch)');
    let handle;
    try {
      [handle] = await window.showOpenFilePicker();
    } catch (error) {
      if (error.name === 'AbortError') throw new Refusal('No file to patch was chosen.');
      throw error;
    }
    if (handle.requestPermission && await handle.requestPermission({ mode: 'readwrite' }) !== 'granted')
      throw new Refusal(`The browser did not allow this page to write into ${handle.name}.`);
    const original = await handle.getFile();
    sumsOf('apply', 'apply-original-sums', original, `Reading ${original.name} once more…`);
    const { description, records } = await buildPatched(original, patch, handle);
    sumsOf('apply', 'apply-result-sums', await handle.getFile(), `Reading the patched ${handle.name} once…`,
      `The patched ${handle.name}`);
    return `${descriptionLine(description)}\nPatched: ${recordCount(records)} ` +
      `applied, written into ${handle.name}.`;
  });
}
