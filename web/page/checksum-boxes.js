// SPDX-License-Identifier: MIT
// The page's checksums: a box for each file a job reads or makes, with its
// CRC32, MD5 and SHA-1 as they get done (computed in workers, see worker/checksum-job.js),
// and the expected-checksum field of the apply card, which says which file a
// pasted checksum belongs to.
import { startRing } from './checksum-ring-handle.js';
import { $, bytes } from './ui.js';

export const SUM_KINDS = [['crc32', 'CRC32'], ['md5', 'MD5'], ['sha1', 'SHA-1']];
export const SUM_KIND_NAMES = Object.fromEntries(SUM_KINDS);

// Fills the box (one of the .sums elements, whose data-title names its
// file) with a row for each checksum, once, when the page opens.
export function buildSumsBox(box) {
  const title = box.dataset.title;
  const heading = document.createElement('h3');
  heading.textContent = `Checksums: ${title.toLowerCase()}`;
  const note = document.createElement('p');
  note.className = 'note sums-note';
  note.setAttribute('aria-live', 'polite');
  const table = document.createElement('table');
  for (const [kind, name] of SUM_KINDS) {
    const row = table.insertRow();
    row.dataset.kind = kind;
    const header = document.createElement('th');
    header.scope = 'row';
    header.textContent = name;
    row.append(header);
    const cell = row.insertCell();
    const value = document.createElement('code');
    const progress = document.createElement('progress');
    progress.max = 1;
    progress.value = 0;
    progress.setAttribute('aria-label', `Progress of the ${name} of the ${title.toLowerCase()}`);
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.textContent = 'Copy';
    copy.setAttribute('aria-label', `Copy the ${name} of the ${title.toLowerCase()}`);
    copy.addEventListener('click', () => copySum(box, value, name));
    cell.append(progress, value, copy);
  }
  box.append(heading, note, table);
}

async function copySum(box, value, name) {
  const note = box.querySelector('.sums-note');
  try {
    await navigator.clipboard.writeText(value.textContent);
    note.textContent = `The ${name} is copied.`;
  } catch {
    // Without the clipboard (the browser may refuse it) the text is
    // selected, for the keyboard's copy.
    const range = document.createRange();
    range.selectNodeContents(value);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    note.textContent = `The browser did not let the page copy: the ${name} is selected, press Ctrl+C (⌘C) to copy it.`;
  }
}

// Empties the box and hides it.
export function clearSums(box) {
  box.hidden = true;
  box.dataset.state = 'idle';
  for (const [kind] of SUM_KINDS) {
    delete box.dataset[kind];
    const row = box.querySelector(`tr[data-kind=${kind}]`);
    row.querySelector('code').textContent = '';
    row.querySelector('progress').value = 0;
    row.querySelector('progress').hidden = false;
    row.querySelector('button').hidden = true;
  }
  box.querySelector('.sums-note').textContent = '';
}

// Computes the checksums of file into the box, in a ring of three workers;
// note says what is being read, and label names the file once they are
// done. Returns a function that stops them; ended(), if given, learns that
// they are done or have failed.
function startSums(box, file, note, label = file.name, ended = () => {}) {
  showWorking(box, note);
  const row = (kind) => box.querySelector(`tr[data-kind=${kind}]`);
  let done = 0;
  return startRing(file, SUM_KINDS.map(([kind]) => kind), {
    progress: (kind, count, total) => { row(kind).querySelector('progress').value = count / total; },
    sum: (kind, hex) => {
      row(kind).querySelector('code').textContent = hex;
      row(kind).querySelector('progress').hidden = true;
      row(kind).querySelector('button').hidden = false;
      box.dataset[kind] = hex;
      if (++done === SUM_KINDS.length) {
        box.dataset.state = 'done';
        box.querySelector('.sums-note').textContent = `${label}: ${bytes(file.size)}.`;
        ended();
      }
      checkExpected();
    },
    failed: (message) => {
      ended();
      box.dataset.state = 'failed';
      box.querySelector('.sums-note').textContent = `The checksums could not be computed: ${message}`;
    },
  });
}

// Shows the box as working, with note saying what it reads or waits for.
function showWorking(box, note) {
  clearSums(box);
  box.hidden = false;
  box.dataset.state = 'working';
  box.querySelector('.sums-note').textContent = note;
}

// The checksums of a job's files, computed once the job is over, one file
// after the other. Each ring reads its file once more, and reading it beside
// the job, or beside another ring, would cost the page the memory of both
// at once and slow the job down, for checksums that would come hardly
// sooner: the MD5 of each file sets their pace.
export class SumsQueue {
  constructor() {
    this.waiting = [];  // [box, file, note, label]
    this.stopRunning = null;
    this.held = false;
  }

  // Holds the checksums added from now on until go() is called.
  hold() {
    this.held = true;
  }

  go() {
    this.held = false;
    if (this.stopRunning === null) this.next();
  }

  // Shows the box as working at once, and starts its checksums in turn.
  add(box, file, note, label) {
    this.waiting.push([box, file, note, label]);
    const then = `${note[0].toLowerCase()}${note.slice(1)}`;
    if (this.held) showWorking(box, `Waiting for the job to end, then ${then}`);
    else if (this.stopRunning === null) this.next();
    else showWorking(box, `Waiting for the checksums above, then ${then}`);
  }

  next() {
    this.stopRunning = null;
    if (this.held) return;
    const job = this.waiting.shift();
    if (!job) return;
    const [box, file, note, label] = job;
    let current = null;
    const ended = () => {
      if (this.stopRunning === current) this.next();
    };
    current = startSums(box, file, note, label, ended);
    this.stopRunning = current;
  }

  // Stops the checksums being computed and forgets those waiting.
  stop() {
    this.waiting = [];
    const stop = this.stopRunning;
    this.stopRunning = null;
    if (stop) stop();
  }
}

// --- the expected checksum ---------------------------------------------------

const EXPECTED_FILES = [
  ['apply-original-sums', 'original', 'the file to patch'],
  ['apply-result-sums', 'result', 'the patched file'],
];

// What a pasted checksum is, by its length: the kind, or null.
export function expectedKind(hex) {
  return { 8: 'crc32', 32: 'md5', 40: 'sha1' }[hex.length] ?? null;
}

// "a SHA-1", "an MD5".
export const aSum = (kind) => `${kind === 'md5' ? 'an' : 'a'} ${SUM_KIND_NAMES[kind]}`;

const NOT_A_CHECKSUM = 'This is not a checksum the page knows: a CRC32 has 8 hex digits, an MD5 32 and a SHA-1 40.';

// The checksums in the expected-checksum field: the file to patch's, then,
// after a comma or a semicolon, the patched file's, each { kind, hex }, or
// null where none is given; undefined when the text is not such a list.
export function expectedSums() {
  const parts = $('apply-expected').value.split(/[,;]/).map((part) => part.replace(/\s+/g, '').toLowerCase());
  if (parts.length > 2) return undefined;
  const sums = parts.map((hex) => (hex === '' ? null : { hex, kind: /^[0-9a-f]+$/.test(hex) ? expectedKind(hex) : null }));
  if (sums.some((sum) => sum !== null && sum.kind === null)) return undefined;
  return { original: sums[0] ?? null, result: sums[1] ?? null };
}

// A job's verdict on the file to patch or on its result holds the answer
// until the field changes or the next job starts.
let answeredByJob = false;

// Says what the job found: data-match (original, result or none) from the
// check before writing, data-verified (yes or no) from the check after.
export function answerExpected({ match, verified }, text) {
  const answer = $('apply-expected-result');
  if (match !== undefined) answer.dataset.match = match;
  if (verified !== undefined) answer.dataset.verified = verified;
  answer.textContent = text;
  answeredByJob = true;
}

// Clears a job's verdict, as a new job starts or the field changes.
export function resetExpected() {
  answeredByJob = false;
  delete $('apply-expected-result').dataset.verified;
  checkExpected();
}

// Says which file the expected checksum belongs to, as far as the
// checksums are done: data-match original, result or none (none only once
// every checksum of its kind is done).
export function checkExpected() {
  if (answeredByJob) return;
  const answer = $('apply-expected-result');
  const say = (match, text) => {
    if (match) answer.dataset.match = match;
    else delete answer.dataset.match;
    answer.textContent = text;
  };
  const sums = expectedSums();
  if (sums === undefined) return say(null, NOT_A_CHECKSUM);
  if (sums.original === null) return say(null, '');
  const { kind, hex } = sums.original;
  const name = SUM_KIND_NAMES[kind];
  const boxes = EXPECTED_FILES.map(([id, match, what]) => ({ box: $(id), match, what }))
    .filter(({ box }) => !box.hidden);
  const found = boxes.filter(({ box }) => box.dataset[kind] === hex);
  if (found.length > 0) {
    const [{ match }] = found;
    const text = match === 'original'
      ? `It is the ${name} of the file to patch: this is the file the patch was made for` +
        `${found.length > 1 ? ' (the patched file is the same)' : ''}.`
      : `It is the ${name} of the patched file: the patch gave the expected result.`;
    return say(match, text);
  }
  const lead = aSum(kind)[0].toUpperCase() + aSum(kind).slice(1);
  if (boxes.length === 0) return say(null, `${lead}: the page checks the file to patch against it before it writes anything.`);
  if (boxes.some(({ box }) => box.dataset.state === 'working' && !box.dataset[kind]))
    return say(null, `${lead}: waiting for the ${name}s of the files…`);
  const files = boxes.length > 1 ? `It matches neither ${boxes.map((file) => file.what).join(' nor ')}`
    : `It does not match ${boxes[0].what}`;
  return say('none', `${files}. ${WRONG_IMAGE(name)}`);
}

// What a checksum that matches no file usually means.
export const WRONG_IMAGE = (name) => `This ${name} belongs to another file: that usually means a different ` +
  'dump or version of the file (another region or revision), or a copy that is already patched.';
