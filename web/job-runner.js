// SPDX-License-Identifier: MIT
// How the page runs a job of either card: its buttons, status, progress bar,
// download link and checksum boxes from start to end, and the checksums of
// its files once it is over.
import { SumsQueue, checkExpected, clearSums } from './checksum-boxes.js';
import { STAGED_FILE_PREFIX } from './messages.js';
import { $, Refusal, forgetDownload, setBusy, setProgress, setStatus } from './ui.js';

// Removes the staged patched files that earlier jobs left in the origin's private
// file system (see staged-file.js): when the page opens, and when the
// next job starts, by when the download of the last one is over. From disk
// the page has no such storage, and nothing to remove.
export async function removeStagedFiles() {
  try {
    const folder = await navigator.storage.getDirectory();
    for await (const name of folder.keys())
      if (name.startsWith(STAGED_FILE_PREFIX)) await folder.removeEntry(name).catch(() => {});
  } catch { /* no private file system here */ }
}

// The checksum boxes of each card, and what stops the checksums of its last
// job that are still being computed.
const SUM_BOXES = {
  apply: ['apply-original-sums', 'apply-result-sums'],
  make: ['make-original-sums', 'make-modified-sums'],
};
const runningSums = { apply: new SumsQueue(), make: new SumsQueue() };

// Computes the checksums of file into the box, when the card asks for them.
export function sumsOf(job, boxId, file, note, label) {
  if (!$(`${job}-sums-on`).checked) return;
  runningSums[job].add($(boxId), file, note, label);
}

// Runs a job through its steps, with the status saying how it went.
export async function runJob(job, steps) {
  setBusy(job, true);
  runningSums[job].stop();
  runningSums[job].hold();
  for (const id of SUM_BOXES[job]) clearSums($(id));
  if (job === 'apply') $('apply-summary').hidden = true;
  checkExpected();
  forgetDownload(job);
  setProgress(job, 0, 1);
  setStatus(job, 'working', 'Working…');
  try {
    if (job === 'apply') await removeStagedFiles();
    setStatus(job, 'done', await steps());
    setProgress(job, 1, 1);
  } catch (error) {
    const text = error instanceof Refusal ? error.message : `Something went wrong: ${error.message}`;
    setStatus(job, 'failed', text);
  } finally {
    setBusy(job, false);
    runningSums[job].go();
  }
}
