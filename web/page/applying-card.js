// SPDX-License-Identifier: MIT
// The apply card: checks the patch and builds the patched file in a worker
// (worker/applying-job.js), says what the patch will do, checks the file to patch
// against the expected checksum and asks before a patch makes a file longer,
// all before anything is written; then offers the result for download, or
// writes it into the file itself, and checks the result.
import { SUM_KIND_NAMES, WRONG_IMAGE, answerExpected, expectedSums } from './checksum-boxes.js';
import { checksumOf } from './checksum-ring-handle.js';
import { Stop, askToGoOn, runJob, sumsOf } from './job-runner.js';
import { buildPatched, descriptionLine } from './patch-applying.js';
import { $, Refusal, bytes, chosenFile, download, patchedName, recordCount, setProgress, setStatus } from './ui.js';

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
  const paragraph = (text) => Object.assign(document.createElement('p'), { textContent: text });
  const lines = [];
  if (written === 0) {
    lines.push(paragraph(`The patch has ${number(records)} record${records === 1 ? '' : 's'} and writes nothing: ` +
      'the patched file is the file to patch.'));
  } else {
    lines.push(paragraph(`The patch has ${number(records)} record${records === 1 ? ', which writes' : 's, which write'} ` +
      `${bytes(written)} between offsets ${number(first)} and ${number(last)}.`));
  }
  const sameLength = length === originalLength ? ', as long as the file to patch.' : '.';
  const lengthLine = paragraph(`The patched file will be ${bytes(length)} long${sameLength}`);
  lengthLine.id = 'apply-length';
  lengthLine.dataset.tail = sameLength;
  lines.push(lengthLine);
  if (length > originalLength) {
    const warning = paragraph(`Warning: this patch writes past the end of the file to patch ` +
      `(${bytes(originalLength)}), so the patched file will be ${bytes(length - originalLength)} longer. ` +
      'Patches for disc images hardly ever do that: check that you chose the right file to patch.');
    warning.className = 'warning';
    lines.push(warning);
  }
  summary.replaceChildren(...lines);
  summary.hidden = false;
}

// Once the patched file is saved, the summary says how long it is.
function showSaved() {
  const line = $('apply-length');
  if (line) line.textContent = `The patched file is ${bytes(Number($('apply-summary').dataset.length))} long${line.dataset.tail}`;
}

// One checksum of file, with the job's status saying so.
async function computeSum(file, kind, what, description) {
  const name = SUM_KIND_NAMES[kind];
  setStatus('apply', 'working', `${descriptionLine(description)}\nComputing the ${name} of ${what}…`);
  const { hex } = checksumOf(file, kind, (done, total) => setProgress('apply', done, total));
  return hex;
}

// What the job checks, before and after writing, with the expected
// checksums of the field: the file to patch's and the patched file's.
class ExpectedCheck {
  constructor(original) {
    this.original = original;
    this.sums = expectedSums();
    if (this.sums === undefined)
      throw new Refusal('The expected checksum is not one the page knows: a CRC32 has 8 hex digits, ' +
        'an MD5 32 and a SHA-1 40 (the patched file\'s may follow after a comma).');
    // What the result is checked against once written, if anything.
    this.forResult = this.sums.result;
  }

  // Before writing: the file to patch against the expected checksums, then
  // the patch's length; stops, or waits for a yes, where they say so.
  async beforeWriting(summary, description) {
    const { original: forOriginal, result: forResult } = this.sums;
    const file = this.original.name;
    if (forOriginal !== null || forResult !== null) {
      const computed = {};
      for (const { kind } of [forOriginal, forResult].filter(Boolean))
        computed[kind] ??= await computeSum(this.original, kind, file, description);
      if (forOriginal !== null && computed[forOriginal.kind] === forOriginal.hex) {
        answerExpected({ match: 'original' },
          `It is the ${SUM_KIND_NAMES[forOriginal.kind]} of ${file}: this is the file the patch was made for.`);
      } else if (forResult !== null && computed[forResult.kind] === forResult.hex) {
        const text = `${file} is already patched: its ${SUM_KIND_NAMES[forResult.kind]} is that of the patched ` +
          'file. Nothing was written.';
        answerExpected({ match: 'result' }, text);
        throw new Stop('already-patched', text);
      } else {
        const { kind } = forOriginal ?? forResult;
        const name = SUM_KIND_NAMES[kind];
        answerExpected({ match: 'none' }, `${file} does not match the expected ${name}. ${WRONG_IMAGE(name)}`);
        // A single checksum may be the patched file's: the result shows it.
        if (forOriginal !== null && forResult === null) this.forResult = forOriginal;
        await askToGoOn('apply', 'wrong-image', `${descriptionLine(description)}\nStopped: ${file} is not the ` +
          `file this patch was made for: its ${name} is not the expected one. Patching it would most likely ` +
          'give a broken file. Nothing was written. Check that you chose the right file, or press ' +
          '"Patch anyway" if you are sure.' + (forResult === null ? ' If the checksum you gave is that of the ' +
          'patched file, give the file to patch\'s first and that one after a comma.' : ''), 'apply-anyway');
      }
    }
    if (summary.length > summary.originalLength) {
      await askToGoOn('apply', 'grows', `${descriptionLine(description)}\nStopped: this patch writes past ` +
        `the end of ${file}, and the patched file would be ${bytes(summary.length - summary.originalLength)} ` +
        'longer. Patches for disc images hardly ever do that: it usually means the wrong file. Nothing was ' +
        'written. Press "Make it longer" if you are sure.', 'apply-confirm');
    }
  }

  // After writing: the result against the checksum it should have, if known.
  async afterWriting(result, description) {
    if (this.forResult === null) return '';
    const { kind, hex } = this.forResult;
    const name = SUM_KIND_NAMES[kind];
    const matches = await computeSum(result, kind, 'the patched file', description) === hex;
    const text = matches ? `The patched file's ${name} is the expected one: the patch gave the right result.`
      : `The patched file's ${name} is not the expected one: the result is not the file the patch promises.`;
    answerExpected({ verified: matches ? 'yes' : 'no' }, text);
    return `\n${text}`;
  }
}

export function applyAndDownload() {
  return runJob('apply', async () => {
    const original = chosenFile('apply-original', 'the file to patch');
    const patch = chosenFile('apply-patch', 'the patch');
    const check = new ExpectedCheck(original);
    sumsOf('apply', 'apply-original-sums', original, `Reading ${original.name} once more…`);
    const { description, result, records } = await buildPatched('apply', { original, patch },
      { checked: showSummary, beforeWriting: (summary, text) => check.beforeWriting(summary, text) });
    const name = patchedName(original.name);
    download('apply', result, name);
    showSaved();
    const verdict = await check.afterWriting(result, description);
    sumsOf('apply', 'apply-result-sums', result,
      'Reading the whole patched file once, which means reading the whole file to patch once more…',
      `The patched ${original.name}`);
    return `${descriptionLine(description)}\nPatched: ${recordCount(records)} ` +
      `applied. The patched file downloads as ${name}; the file you chose is unchanged.${verdict}`;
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
    const check = new ExpectedCheck(original);
    sumsOf('apply', 'apply-original-sums', original, `Reading ${original.name} once more…`);
    const { description, records } = await buildPatched('apply', { original, patch, handle },
      { checked: showSummary, beforeWriting: (summary, text) => check.beforeWriting(summary, text) });
    showSaved();
    const written = await handle.getFile();
    const verdict = await check.afterWriting(written, description);
    sumsOf('apply', 'apply-result-sums', written, `Reading the patched ${handle.name} once…`,
      `The patched ${handle.name}`);
    return `${descriptionLine(description)}\nPatched: ${recordCount(records)} ` +
      `applied, written into ${handle.name}.${verdict}`;
  });
}

// Says, before the job, under which name the patched file will download.
export function showSaveName() {
  const file = $('apply-original').files[0];
  $('apply-save-name').textContent = file
    ? `The patched file downloads as ${patchedName(file.name)}; ${file.name} stays as it was.`
    : 'The patched file downloads under the name of the file you chose, with " (patched)" added ' +
      'before its extension; the file you chose stays as it was.';
}
