// SPDX-License-Identifier: MIT
// What a patch page (made by kit-build.js) does when opened: it shows what
// it is, each patch's description and the file it expects, checks its
// stored patches against their SHA-256, and then patches the chosen files:
// each matched to the file it is by its length and CRC32, all of them
// before anything is written, then one at a time its patch decompressed
// and applied, the result checked and saved as "NAME (patched).EXT".
import { checksumsOf } from './checksum-ring-handle.js';
import { Stop, askToGoOn, runJob } from './job-runner.js';
import { buildPatched } from './patch-applying.js';
import { gunzipStream } from '../shared/gzip.js';
import { sizesText } from './kit-build.js';
import { errorText } from '../shared/messages.js';
import { $, Refusal, bytes, download, patchedName, recordCount, setBusy, setStatus } from './ui.js';

export const isKit = () => document.querySelector('meta[name=kit]') !== null;

const element = (tag, fields = {}, ...children) => {
  const made = Object.assign(document.createElement(tag), fields);
  made.append(...children);
  return made;
};

const entryOf = (k) => $(`kit-entry-${k}`);

// Says where entry k stands: its data-state, and its data-reason or
// data-file when given (each cleared otherwise), and a word of it.
function setEntry(k, state, text, { reason, file } = {}) {
  const entry = entryOf(k);
  entry.dataset.state = state;
  for (const [key, value] of Object.entries({ reason, file })) {
    if (value === undefined) delete entry.dataset[key];
    else entry.dataset[key] = value;
  }
  entry.querySelector('.entry-status').textContent = text;
}

// The section the page shows: only what its user needs, every fact of the
// page in view or one click away.
function buildSection(facts) {
  const section = element('section', { id: 'kit-card', className: 'card' });
  section.setAttribute('aria-labelledby', 'kit-heading');
  const entries = facts?.entries ?? [];
  const several = entries.length > 1;
  const list = element('ol', { id: 'kit-entries', className: 'kit-entries' });
  entries.forEach((entry, index) => {
    const { original } = entry;
    const item = element('li', { id: `kit-entry-${index + 1}` },
      element('p', { className: 'description' }, element('strong', { textContent: `${original.name}` }),
        several ? element('span', { className: 'entry-description', textContent: `: ${entry.description}` }) : ''),
      element('p', { textContent: `It expects a file of ${bytes(original.length)} whose SHA-1 is ` },
        element('code', { textContent: original.sha1 })),
      element('p', { className: 'note', textContent: `Patch: ${sizesText(entry.patchName, entry.patchLength,
        entry.storedLength)}.` }),
      element('p', { className: 'entry-status', role: 'status' }));
    item.dataset.state = 'waiting';
    list.append(item);
  });
  const first = entries[0];
  const inner = element('div', { id: 'kit' },
    element('p', { className: 'note', textContent: `A patch page, made with Forgepatch ` +
      `${facts?.version ?? ''}: it patches ${several ? `${entries.length} files` : 'one file'}, on this ` +
      'computer only, and sends nothing anywhere.' }),
    element('p', { id: 'kit-description', className: 'description' }, element('strong', { textContent: 'Patch: ' }),
      element('span', { textContent: first?.description ?? '' })),
    list,
    element('label', { className: 'field' }, several ? 'Files to patch, all at once or some of them (or drop ' +
      'them here) ' : 'File to patch (or drop it here) ', element('input', { type: 'file', id: 'kit-target', multiple: true })),
    element('p', { className: 'actions' }, element('button', { id: 'kit-run', textContent: 'Patch and download' })),
    element('progress', { id: 'kit-progress', max: 1, value: 0 }),
    element('p', { id: 'kit-status', className: 'status', role: 'status' }),
    element('p', { className: 'decision' }, element('button', { id: 'kit-anyway', textContent: 'Patch anyway', hidden: true })),
    element('p', { id: 'kit-verified', className: 'expected', role: 'status' }),
    element('a', { id: 'kit-save', hidden: true }));
  inner.querySelector('#kit-progress').setAttribute('aria-label', 'Progress of patching the file');
  inner.querySelector('#kit-status').dataset.state = 'working';
  const held = element('details', {}, element('summary', { textContent: 'What this page holds' }));
  if (facts) {
    const table = element('table', { className: 'facts' });
    const row = (name, value) => table.append(element('tr', {}, element('th', { textContent: name, scope: 'row' }),
      element('td', {}, element('code', { textContent: value }))));
    for (const entry of entries) {
      row('Patch', `${sizesText(entry.patchName, entry.patchLength, entry.storedLength)} (gzip), ` +
        `SHA-256 of what is stored ${entry.sha256}`);
      for (const [what, file] of [[`File to patch (${entry.original.name})`, entry.original], ['Patched file', entry.result]])
        row(what, `${bytes(file.length)}; CRC32 ${file.crc32}, MD5 ${file.md5}, SHA-1 ${file.sha1}`);
    }
    held.append(table);
  }
  section.append(element('h2', { id: 'kit-heading', textContent: several ? 'Patch the files' : 'Patch a file' }),
    inner, held);
  document.body.prepend(section);
  return section;
}

// The stored patch k as a File, or null when its text is not base64.
function storedPatch(k, name) {
  const text = $(`kit-stored-${k}`)?.textContent ?? '';
  const parts = [];
  const step = 4 * 65536;
  try {
    for (let at = 0; at < text.length; at += step) {
      const binary = atob(text.slice(at, at + step));
      const piece = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) piece[i] = binary.charCodeAt(i);
      parts.push(piece);
    }
  } catch {
    return null;
  }
  return new File(parts, `${name}.gz`);
}

function readFacts() {
  try {
    const facts = JSON.parse($('kit-facts')?.textContent ?? '');
    return Array.isArray(facts?.entries) && facts.entries.length > 0 ? facts : null;
  } catch {
    return null;
  }
}

const DAMAGED = 'This patch page is damaged: its patch is not the one it was made with (the page may have ' +
  'been cut short while it was downloaded or copied). Nothing can be patched with it: get the page again.';

// A stored patch that does not decompress to the patch it was made from.
class Damaged extends Refusal {
  constructor() {
    super(DAMAGED);
  }
}

// Reads the stored patch of entry to its end, decompressed and let go: a
// stream that errs or gives another length than the patch's is Damaged.
async function checkStored(entry, stored) {
  const reader = gunzipStream(stored).getReader();
  let length = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      length += value.length;
    }
  } catch {
    throw new Damaged();
  }
  if (length !== entry.patchLength) throw new Damaged();
}

const listed = (names) => (names.length === 1 ? names[0]
  : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`);

// Matches every chosen file to its entry by length and CRC32 (computed only
// for a file of a length that some entry expects or makes): { matched
// (entry index -> files), patched (entry index -> files), strangers }.
async function matchFiles(entries, files) {
  const matched = new Map(), patched = new Map(), strangers = [];
  const add = (map, index, file) => map.set(index, [...map.get(index) ?? [], file]);
  for (const file of files) {
    const lengthFits = entries.some(({ original, result }) => [original.length, result.length].includes(file.size));
    setStatus('kit', 'working', `Checking ${file.name}…`);
    const crc32 = lengthFits ? (await checksumsOf(file, ['crc32'])).crc32 : null;
    const is = (expected) => file.size === expected.length && crc32 === expected.crc32;
    const original = entries.findIndex((entry) => is(entry.original));
    const result = entries.findIndex((entry) => is(entry.result));
    if (original >= 0) add(matched, original, file);
    else if (result >= 0) add(patched, result, file);
    else strangers.push({ file, lengthFits });
  }
  return { matched, patched, strangers };
}

// Checks the chosen files, then applies the patches, checks and saves the
// results, one file at a time.
function patchWith(facts, stored) {
  const { entries } = facts;
  let damaged = false;
  return runJob('kit', async () => {
    const files = [...$('kit-target').files];
    if (files.length === 0) throw new Refusal(entries.length === 1 ? 'Choose the file to patch first.'
      : 'Choose the files to patch first.');
    const verified = $('kit-verified');
    delete verified.dataset.match;
    verified.textContent = '';
    entries.forEach((_, index) => setEntry(index + 1, 'waiting', ''));

    const { matched, patched, strangers } = await matchFiles(entries, files);
    // A kit of one file asks, for one file that is not it, as the apply card does.
    const asks = entries.length === 1 && files.length === 1 && strangers.length === 1;
    if (asks) {
      const [{ file: target }] = strangers;
      const { original } = entries[0];
      await askToGoOn('kit', 'wrong-image', `Stopped: ${target.name} is not the file this patch was made for ` +
        `(${target.size === original.length ? 'its CRC32 is another' : `it is ${bytes(target.size)} long, not ${bytes(original.length)}`}). ` +
        'That usually means a different dump or version of the file, another region or revision. Patching it ' +
        'would most likely give a broken file. Nothing was written. Check that you chose the right file, or ' +
        'press "Patch anyway" if you are sure.', 'kit-anyway');
      matched.set(0, [target]);
    } else if (strangers.length > 0) {
      const names = strangers.map(({ file }) => file.name);
      throw new Stop('wrong-image', `Stopped: ${listed(names)} ${names.length === 1 ? 'is' : 'are'} not ` +
        `among the files this page patches (it patches ${listed(entries.map(({ original }) => original.name))}; ` +
        'their lengths and CRC32s tell them). That usually means a different dump or version, another region ' +
        'or revision, or a file of another release. Nothing was written. Check that you chose the right files.');
    }
    for (const [index, twins] of matched) {
      if (twins.length < 2) continue;
      throw new Stop('same-file', `Stopped: ${listed(twins.map(({ name }) => name))} are all the same file, ` +
        `the one this page patches as ${entries[index].original.name}, and each would be saved as its patched ` +
        'copy. Nothing was written. Choose one of them.');
    }
    const skipped = [];
    for (const [index, copies] of patched) {
      const names = copies.map(({ name }) => name);
      skipped.push(...names);
      setEntry(index + 1, 'stopped', `${listed(names)}: already patched, skipped.`,
        { reason: 'already-patched', file: names.join(', ') });
    }
    if (matched.size === 0) {
      throw new Stop('already-patched', skipped.length === 1
        ? `${skipped[0]} is already patched: it is the file this page makes. Nothing was written.`
        : `${listed(skipped)} are already patched: they are the files this page makes. Nothing was written.`);
    }
    const order = [...matched.keys()].sort((a, b) => a - b);
    // Every stored patch to apply is whole before any file is written.
    setStatus('kit', 'working', 'Checking this page\'s patches…');
    try {
      for (const index of order) await checkStored(entries[index], stored[index]);
    } catch (error) {
      if (error instanceof Damaged) damaged = true;
      throw error;
    }

    const saved = [];
    let records = 0, allMatch = true;
    for (const index of order) {
      const entry = entries[index], k = index + 1;
      const [target] = matched.get(index);
      const expected = !asks;
      setEntry(k, 'working', 'Patching…', { file: target.name });
      try {
        // The workers decompress the stored patch themselves, into the place
        // where they keep the patched file, so the page holds no copy of it.
        const applied = await buildPatched('kit', { original: target, patch: stored[index] }, {
          beforeWriting: async (summary) => {
            if (expected || summary.length <= summary.originalLength) return;
            await askToGoOn('kit', 'grows', `Stopped: this patch writes past the end of ${target.name}, and the ` +
              `patched file would be ${bytes(summary.length - summary.originalLength)} longer. Nothing was written. ` +
              'Press "Patch anyway" if you are sure.', 'kit-anyway');
          },
        });
        const name = patchedName(target.name);
        download('kit', applied.result, name);
        setStatus('kit', 'working', `Checking the patched ${target.name}…`);
        const sums = await checksumsOf(applied.result, ['crc32']);
        const matches = applied.result.size === entry.result.length && sums.crc32 === entry.result.crc32;
        allMatch &&= matches;
        entryOf(k).dataset.match = matches ? 'result' : 'none';
        setEntry(k, 'done', `Patched, saved as ${name}: ${matches ? 'its length and CRC32 match the patched file ' +
          'this page promises.' : 'its length or CRC32 differ from the patched file this page promises.'}`,
        { file: target.name });
        saved.push(name);
        records += applied.records;
      } catch (error) {
        if (error instanceof Damaged) damaged = true;
        setEntry(k, 'failed', errorText(error), { file: target.name });
        throw error;
      }
    }
    verified.dataset.match = allMatch ? 'result' : 'none';
    if (saved.length === 1) {
      verified.textContent = allMatch ? 'The patched file is the one this page promises: its length and CRC32 match.'
        : 'The patched file is not the one this page promises: its length or CRC32 differ.';
    } else {
      verified.textContent = allMatch ? 'The patched files are the ones this page promises: their lengths and CRC32s match.'
        : 'Not every patched file is the one this page promises: see which above.';
    }
    const skippedText = skipped.length === 0 ? '' : ` ${listed(skipped)} ${skipped.length === 1 ? 'is' : 'are'} ` +
      'already patched and skipped.';
    if (saved.length === 1) {
      return `Patched: ${recordCount(records)} applied. The patched file downloads as ${saved[0]}; ` +
        `the file you chose is unchanged.${skippedText}`;
    }
    return `Patched ${saved.length} files: ${recordCount(records)} applied. The patched files download as ` +
      `${listed(saved)}; the files you chose are unchanged.${skippedText}`;
  }).then(() => {
    if (damaged && $('kit-status').dataset.state === 'failed') $('kit-status').dataset.reason = 'damaged';
  });
}

// Sets the dropped files on the page's file field, as if chosen there.
function setFiles(input, files) {
  const transfer = new DataTransfer();
  for (const file of files) transfer.items.add(file);
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

// Turns the page into the patch page it holds.
export function startKit() {
  const facts = readFacts();
  const first = facts?.entries[0];
  document.title = facts ? `Patch page: ${first.description.trim() || first.patchName}` : 'A damaged patch page';
  buildSection(facts);
  const damaged = () => {
    setBusy('kit', true);
    setStatus('kit', 'failed', DAMAGED);
    $('kit-status').dataset.reason = 'damaged';
  };
  if (!facts) return damaged();
  const stored = facts.entries.map((entry, index) => storedPatch(index + 1, entry.patchName));
  if (stored.some((patch, index) => patch === null || patch.size !== facts.entries[index].storedLength)) return damaged();
  setBusy('kit', true);
  setStatus('kit', 'working', facts.entries.length === 1 ? 'Checking this page\'s patch…' : 'Checking this page\'s patches…');
  const storedSums = async () => {
    const found = [];
    for (const patch of stored) found.push(await checksumsOf(patch, ['sha256']));
    return found;
  };
  storedSums().then((sums) => {
    if (sums.some(({ sha256 }, index) => sha256 !== facts.entries[index].sha256)) return damaged();
    setBusy('kit', false);
    setStatus('kit', 'idle', facts.entries.length === 1 ? 'Choose the file to patch.'
      : 'Choose the files to patch, all at once.');
    $('kit-run').addEventListener('click', () => patchWith(facts, stored));
    const card = $('kit-card');
    card.addEventListener('dragover', (event) => event.preventDefault());
    card.addEventListener('drop', (event) => {
      event.preventDefault();
      const files = [...event.dataTransfer.files];
      if (files.length > 0) setFiles($('kit-target'), files);
    });
  }, (error) => setStatus('kit', 'failed', `This page's patches could not be checked: ${errorText(error)}`));
  return undefined;
}
