// SPDX-License-Identifier: MIT
// Making patch pages (kit-build.js): from the patch just made on the make
// card, and on the third card from a patch made elsewhere and the original it
// was made for, whose result's checksums come from applying the patch in a
// pass that saves nothing.
import { runJob } from './job-runner.js';
import { madePatch } from './made-patch.js';
import { buildPatched } from './patch-applying.js';
import { checksumsOf } from './checksum-ring-handle.js';
import { buildKit, refuseLargePatch } from './kit-build.js';
import { $, Refusal, bytes, chosenFile, download, renamed, saveBlob, setBusy, setProgress, setStatus } from './ui.js';
import { describePatch } from './asking-workers.js';

// The checksums of file from its box on the make card once they are done
// there, or computed here when the card does not compute them.
async function boxedSums(boxId, file) {
  const box = $(boxId);
  while (!box.hidden && box.dataset.state === 'working') await new Promise((resolve) => setTimeout(resolve, 100));
  const { state, crc32, md5, sha1 } = box.dataset;
  const sums = state === 'done' && !box.hidden ? { crc32, md5, sha1 } : await checksumsOf(file);
  return { length: file.size, ...sums };
}

// "Save as a patch page" on the make card, for the patch it made last.
export async function saveMadeKit() {
  const made = madePatch();
  if (!made) return;
  setBusy('make', true);
  $('make-kit').disabled = true;
  try {
    refuseLargePatch(made.patch);
    setStatus('make', 'working', 'Putting the patch page together, once the checksums of both files are done…');
    const [original, result] = [await boxedSums('make-original-sums', made.original),
      await boxedSums('make-modified-sums', made.modified)];
    const description = await describePatch(made.patch);
    const page = await buildKit({ patch: made.patch, patchName: made.name, description, original, result });
    const name = renamed(made.modified.name, '.html');
    saveBlob(page, name);
    setStatus('make', 'done', `Patch page saved as ${name} (${bytes(page.size)}), with ${made.name} built in.`);
  } catch (error) {
    setStatus('make', 'failed', error instanceof Refusal ? error.message : `The patch page could not be made: ${error.message}`);
  } finally {
    setBusy('make', false);
    $('make-kit').disabled = false;
  }
}

// The third card: a patch page from a patch and its original.
export function makeKit() {
  return runJob('kit', async () => {
    const patch = chosenFile('kit-patch', 'the patch');
    const original = chosenFile('kit-original', 'the original file the patch was made for');
    refuseLargePatch(patch);
    const { description, result } = await buildPatched('kit', { original, patch, readOnly: true },
      { beforeWriting: async () => {} });
    setStatus('kit', 'working', `Computing the checksums of ${original.name}…`);
    const originalSums = await checksumsOf(original, undefined, (_, done, total) => setProgress('kit', done, total));
    setStatus('kit', 'working', 'Computing the checksums of the patched file (put together, not saved)…');
    const resultSums = await checksumsOf(result, undefined, (_, done, total) => setProgress('kit', done, total));
    const page = await buildKit({ patch, patchName: patch.name, description,
      original: { length: original.size, ...originalSums }, result: { length: result.size, ...resultSums } });
    const name = renamed(patch.name, '.html');
    download('kit', page, name);
    return `Patch page made: ${name} (${bytes(page.size)}), for ${original.name}, with ${patch.name} built in.`;
  });
}
