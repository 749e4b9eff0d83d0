// SPDX-License-Identifier: MIT
// Making patch pages (kit-build.js): from the patch just made on the make
// card, and on the third card from one or more pairs of a patch made
// elsewhere (plain or compressed with gzip) and the original it was made
// for, whose result's checksums come from applying the patch in a pass
// that saves nothing.
import { runJob } from './job-runner.js';
import { madePatch } from './made-patch.js';
import { buildPatched } from './patch-applying.js';
import { checksumsOf } from './checksum-ring-handle.js';
import { buildKit, sizesText, storedPatch } from './kit-build.js';
import { gunzipStream, isGzip } from '../shared/gzip.js';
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
    setStatus('make', 'working', 'Compressing the patch…');
    const stored = await storedPatch(made.patch);
    setStatus('make', 'working', 'Putting the patch page together, once the checksums of both files are done…');
    const [original, result] = [await boxedSums('make-original-sums', made.original),
      await boxedSums('make-modified-sums', made.modified)];
    const description = await describePatch(made.patch);
    const page = await buildKit([{ patch: made.patch, patchName: made.name, stored, description,
      original: { name: made.original.name, ...original }, result }]);
    const name = renamed(made.modified.name, '.html');
    saveBlob(page, name);
    setStatus('make', 'done', `Patch page saved as ${name} (${bytes(page.size)}), with ` +
      `${sizesText(made.name, made.patch.size, stored.size)}, built in.`);
  } catch (error) {
    setStatus('make', 'failed', error instanceof Refusal ? error.message : `The patch page could not be made: ${error.message}`);
  } finally {
    setBusy('make', false);
    $('make-kit').disabled = false;
  }
}

// The ids of pair k's fields: the first pair's have none of its number.
const pairId = (field, k) => (k === 1 ? `kit-${field}` : `kit-${field}-${k}`);
const pairs = () => document.querySelectorAll('#kit-pairs .kit-pair');

// Numbers the pairs 1, 2, … in their order, their ids and labels with them.
function numberPairs() {
  pairs().forEach((pair, index) => {
    const k = index + 1;
    pair.dataset.pair = k;
    for (const field of ['patch', 'original']) pair.querySelector(`input.kit-${field}`).id = pairId(field, k);
    const remove = pair.querySelector('button.kit-remove');
    if (remove) remove.id = `kit-remove-${k}`;
    const legend = pair.querySelector('legend');
    if (legend) legend.textContent = `File ${k}`;
  });
}

// "Add another file": a new pair of fields after the last, with a button
// that takes it away again.
export function addPair() {
  const first = pairs()[0];
  const pair = first.cloneNode(true);
  for (const input of pair.querySelectorAll('input')) input.value = '';
  const actions = Object.assign(document.createElement('p'), { className: 'actions' });
  const remove = Object.assign(document.createElement('button'), { className: 'kit-remove', type: 'button',
    textContent: 'Remove this file' });
  remove.addEventListener('click', () => {
    pair.remove();
    numberPairs();
  });
  actions.append(remove);
  pair.append(actions);
  $('kit-pairs').append(pair);
  numberPairs();
  pair.querySelector('input.kit-patch').focus();
}

// The patch chosen in pair k, decompressed on the page when it is
// compressed with gzip (told by its first bytes, whatever its name): a File
// named as the patch without its .gz.
async function plainPatch(patch) {
  if (!await isGzip(patch)) return patch;
  let plain;
  try {
    plain = await new Response(gunzipStream(patch)).blob();
  } catch {
    throw new Refusal(`${patch.name} is compressed with gzip but damaged or cut short: it does not ` +
      'decompress whole. Nothing was made.');
  }
  return new File([plain], patch.name.replace(/\.gz$/i, '') || patch.name);
}

// The third card: a patch page from each pair of a patch and its original.
export function makeKit() {
  return runJob('kit', async () => {
    const chosen = [...pairs()].map((_, index) => {
      const k = index + 1, of = k === 1 ? '' : ` of file ${k}`;
      return { patch: chosenFile(pairId('patch', k), `the patch${of}`),
        original: chosenFile(pairId('original', k), `the original file the patch${of} was made for`) };
    });
    // Compressed first, so that a page over the limit is refused before the
    // longer passes.
    const entries = [];
    let storedTotal = 0;
    for (const { patch: given, original } of chosen) {
      const patch = await plainPatch(given);
      setStatus('kit', 'working', `Compressing ${patch.name}…`);
      const stored = await storedPatch(patch, storedTotal);
      storedTotal += stored.size;
      entries.push({ patch, patchName: patch.name, stored, original });
    }
    for (const entry of entries) {
      const { patch, original } = entry;
      const { description, result } = await buildPatched('kit', { original, patch, readOnly: true },
        { beforeWriting: async () => {} });
      setStatus('kit', 'working', `Computing the checksums of ${original.name}…`);
      const originalSums = await checksumsOf(original, undefined, (_, done, total) => setProgress('kit', done, total));
      setStatus('kit', 'working', `Computing the checksums of ${original.name} patched (put together, not saved)…`);
      const resultSums = await checksumsOf(result, undefined, (_, done, total) => setProgress('kit', done, total));
      Object.assign(entry, { description, original: { name: original.name, length: original.size, ...originalSums },
        result: { length: result.size, ...resultSums } });
    }
    const page = await buildKit(entries);
    const name = renamed(entries[0].patchName, '.html');
    download('kit', page, name);
    const originals = entries.map(({ original }) => original.name).join(', ');
    const patches = entries.map(({ patchName, patch, stored }) => sizesText(patchName, patch.size, stored.size));
    return `Patch page made: ${name} (${bytes(page.size)}), for ${originals}, with ${patches.join('; ')}, built in.`;
  });
}
