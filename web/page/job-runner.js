// SPDX-License-Identifier: MIT
// How the page runs a job of either card: its buttons, status, progress bar,
// download link and checksum boxes from start to end, and the checksums of
// its files once it is over.
import { SumsQueue, clearSums, resetExpected } from './checksum-boxes.js';
import { Job, Reply, STAGED_FILE_PREFIX, Storage, errorText, noDiskNote } from '../shared/messages.js';
import { removeStoredStretches } from '../shared/spill-store.js';
import { removeStaged } from '../shared/staged-file.js';
import { $, Refusal, forgetDownload, setBusy, setProgress, setStatus } from './ui.js';
import { newWorker } from './asking-workers.js';

// Removes what earlier jobs left of their patched files: the staged files
// in the origin's private file system (see shared/staged-file.js; where the
// browser offers one) and the stretches stored in IndexedDB (shared/spill-store.js;
// where it does not). When the page opens, and when the next job starts,
// by when the download of the last one is over.
// A staged file that will not go (another visit of the page may be saving
// it) is tried a few times, then left for the next time, and said on the
// console.
export async function removeEarlierPatchedFiles() {
  await removeStoredStretches();
  let folder;
  try {
    folder = await navigator.storage.getDirectory();
  } catch {
    return;  // no private file system here
  }
  const names = [];
  for await (const name of folder.keys()) if (name.startsWith(STAGED_FILE_PREFIX)) names.push(name);
  for (const name of names) {
    const reason = await removeStaged(folder, name);
    if (reason !== null) console.warn(`An earlier patched file (${name}) stays in the page's storage for now: ${reason}.`);
  }
}

// Says on the cards that write a patched file, as the page opens, where the
// browser gives the page's workers no way to its disk: the patched file is
// then kept in memory, and what the page can patch is limited.
export function noteStorage() {
  const worker = newWorker();
  worker.onmessage = ({ data }) => {
    if (data.type !== Reply.Storage && data.type !== Reply.Error) return;
    worker.terminate();
    // Where the patched file goes is the data-storage of the page's root
    // element (one of Storage), as data-reading tells how files are read.
    if (data.type === Reply.Storage) document.documentElement.dataset.storage = data.way;
    if (data.way !== Storage.Memory) return;
    const show = () => {
      // A patch page's card saves a patched file; the page's own patch page
      // card saves the page only.
      const kit = document.querySelector('meta[name=kit]') !== null;
      for (const id of kit ? ['kit-run'] : ['apply-save-name']) {
        const after = $(id)?.closest('p');
        if (!after || $(`${id}-storage`)) continue;
        const note = Object.assign(document.createElement('p'), { id: `${id}-storage`, className: 'note warning',
          textContent: `${noDiskNote()} For larger files, try another browser, or the page served from a web address.` });
        after.after(note);
      }
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', show);
    else show();
  };
  worker.postMessage({ job: Job.Storage });
}

// The checksum boxes of each card, and what stops the checksums of its last
// job that are still being computed.
const SUM_BOXES = {
  apply: ['apply-original-sums', 'apply-result-sums'],
  make: ['make-original-sums', 'make-modified-sums'],
};
const runningSums = { apply: new SumsQueue(), make: new SumsQueue(), 'kit': new SumsQueue() };

// Computes the checksums of file into the box, when the card asks for them.
export function sumsOf(job, boxId, file, note, label) {
  if (!$(`${job}-sums-on`).checked) return;
  runningSums[job].add($(boxId), file, note, label);
}

// A job that stops before anything is written; reason is its status's
// data-reason (wrong-image, already-patched, same-file, grows).
export class Stop extends Refusal {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

// Ends the wait of a job for the user's yes when a new job of its card starts.
class Superseded extends Error {}
const endWait = { apply: null, make: null, 'kit': null };

function showStopped(job, reason, text) {
  setStatus(job, 'stopped', text);
  $(`${job}-status`).dataset.reason = reason;
}

// Stops the job before anything is written and waits until the user presses
// the button: the status says why, and the card's buttons work meanwhile,
// for a job with other files. Resolves when pressed; a new job of the card
// ends the wait, and this job with it, without a word.
export function askToGoOn(job, reason, text, buttonId) {
  showStopped(job, reason, text);
  const button = $(buttonId);
  button.hidden = false;
  setBusy(job, false);
  return new Promise((resolve, reject) => {
    const yes = () => {
      endWait[job] = null;
      button.hidden = true;
      setBusy(job, true);
      setStatus(job, 'working', 'Working…');
      resolve();
    };
    button.addEventListener('click', yes, { once: true });
    endWait[job] = () => {
      button.removeEventListener('click', yes);
      button.hidden = true;
      reject(new Superseded());
    };
  });
}

// Runs a job through its steps, with the status saying how it went.
export async function runJob(job, steps) {
  endWait[job]?.();
  endWait[job] = null;
  setBusy(job, true);
  runningSums[job].stop();
  runningSums[job].hold();
  for (const id of SUM_BOXES[job] ?? []) clearSums($(id));
  if (job === 'apply') {
    $('apply-summary').hidden = true;
    resetExpected();
  }
  forgetDownload(job);
  setProgress(job, 0, 1);
  setStatus(job, 'working', 'Working…');
  try {
    if (job === 'apply' || job === 'kit') await removeEarlierPatchedFiles();
    const text = await steps();
    setStatus(job, 'done', text);
    setProgress(job, 1, 1);
  } catch (error) {
    if (error instanceof Superseded) return;  // the new job has the card now
    if (error instanceof Stop) showStopped(job, error.reason, error.message);
    else setStatus(job, 'failed', error instanceof Refusal ? errorText(error) : `Something went wrong: ${errorText(error)}`);
  }
  setBusy(job, false);
  runningSums[job].go();
}
