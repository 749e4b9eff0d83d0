// SPDX-License-Identifier: MIT
// The page's script: wires the cards' controls to their jobs and checks, as
// the page opens, that its core is the one it was built with. The modules
// import one way: this file, then the cards (applying-card.js,
// making-card.js, kit-card.js) with kit-page.js and drop.js,
// then the modules they share (job-runner.js, patch-applying.js,
// made-patch.js, kit-build.js, own-source.js, checksum-boxes.js,
// checksum-ring-handle.js), then ui.js, asking-workers.js and
// reading-for-workers.js, then what the page shares with its workers
// (../shared/: memory.js, write-buffer.js, spill-store.js, staged-file.js
// and messages.js). A patch page (see kit-page.js) is this page without
// its cards. The bytes of the files are handled in workers
// (../worker/main.js) by the core.
import { applyAndDownload, applyInPlace, showSaveName } from './applying-card.js';
import { buildSumsBox, resetExpected } from './checksum-boxes.js';
import { watchDrops } from './drop.js';
import { noteStorage, removeEarlierPatchedFiles } from './job-runner.js';
import { addPair, makeKit, saveMadeKit } from './kit-card.js';
import { isKit, startKit } from './kit-page.js';
import { makeAndDownload } from './making-card.js';
import { $, setBusy, setStatus } from './ui.js';
import { checkCore } from './asking-workers.js';

function startCards() {
  for (const box of document.querySelectorAll('.sums')) buildSumsBox(box);
  $('apply-expected').addEventListener('input', resetExpected);
  for (const card of ['apply-card', 'make-card']) watchDrops($(card));
  $('apply-original').addEventListener('change', showSaveName);
  showSaveName();
  $('apply-run').addEventListener('click', applyAndDownload);
  $('make-run').addEventListener('click', makeAndDownload);
  if ('showOpenFilePicker' in window) {
    $('apply-inplace').addEventListener('click', applyInPlace);
    for (const id of ['apply-inplace', 'apply-inplace-note']) $(id).hidden = false;
  }
  $('make-kit').addEventListener('click', saveMadeKit);
  $('kit-run').addEventListener('click', makeKit);
  $('kit-add').addEventListener('click', addPair);
}

// A file dropped beside the cards would make the browser leave the page.
for (const type of ['dragover', 'drop']) document.addEventListener(type, (event) => event.preventDefault());
// A patch page's patch follows its scripts: it starts once all is read.
removeEarlierPatchedFiles();
noteStorage();
if (isKit()) document.addEventListener('DOMContentLoaded', startKit);
else startCards();
checkCore().catch((error) => {
  for (const job of isKit() ? ['kit'] : ['apply', 'make', 'kit']) {
    setBusy(job, true);
    setStatus(job, 'failed', `This page is damaged and cannot work: ${error.message}.`);
  }
});
