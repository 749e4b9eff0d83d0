// SPDX-License-Identifier: MIT
// What a patch page (made by kit-build.js) does when opened: it shows what
// it is, the patch's description and the file it expects, checks its
// built-in patch against its SHA-256, and then patches the chosen file:
// checked first against the expected file's length and CRC32, applied, the
// result checked, and saved as "NAME (patched).EXT".
import { setFile } from './drop.js';
import { checksumsOf } from './checksum-ring-handle.js';
import { Stop, askToGoOn, runJob } from './job-runner.js';
import { buildPatched } from './patch-applying.js';
import { errorText } from '../shared/messages.js';
import { $, bytes, chosenFile, download, patchedName, recordCount, setBusy, setStatus } from './ui.js';

export const isKit = () => document.querySelector('meta[name=kit]') !== null;

const element = (tag, fields = {}, ...children) => {
  const made = Object.assign(document.createElement(tag), fields);
  made.append(...children);
  return made;
};

// The section the page shows: only what its user needs, every fact of the
// page in view or one click away.
function buildSection(facts) {
  const section = element('section', { id: 'kit-card', className: 'card' });
  section.setAttribute('aria-labelledby', 'kit-heading');
  const expects = facts?.original;
  const inner = element('div', { id: 'kit' },
    element('p', { className: 'note', textContent: `A patch page, made with Forgepatch ` +
      `${facts?.version ?? ''}: it patches one file, on this computer only, and sends nothing anywhere.` }),
    element('p', { id: 'kit-description', className: 'description' }, element('strong', { textContent: 'Patch: ' }),
      element('span', { textContent: facts?.description ?? '' })),
    element('p', { textContent: expects ? `It expects a file of ${bytes(expects.length)} whose SHA-1 is ` : '' },
      element('code', { textContent: expects?.sha1 ?? '' })),
    element('label', { className: 'field' }, 'File to patch (or drop it here) ',
      element('input', { type: 'file', id: 'kit-target' })),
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
    row('Patch', `${facts.patchName}, ${bytes(facts.patchLength)}, SHA-256 ${facts.sha256}`);
    for (const [what, file] of [['File to patch', facts.original], ['Patched file', facts.result]])
      row(what, `${bytes(file.length)}; CRC32 ${file.crc32}, MD5 ${file.md5}, SHA-1 ${file.sha1}`);
    held.append(table);
  }
  section.append(element('h2', { id: 'kit-heading', textContent: 'Patch a file' }), inner, held);
  document.body.prepend(section);
  return section;
}

// The built-in patch as a File of that name, so that a message about it
// names it, or null when its text is not base64.
function builtInPatch(name) {
  const text = $('kit-patch')?.textContent ?? '';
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
  return new File(parts, name);
}

function readFacts() {
  try {
    return JSON.parse($('kit-facts')?.textContent ?? '');
  } catch {
    return null;
  }
}

const DAMAGED = 'This patch page is damaged: its patch is not the one it was made with (the page may have ' +
  'been cut short while it was downloaded or copied). Nothing can be patched with it: get the page again.';

// Checks the chosen file, applies the patch, checks and saves the result.
function patchWith(facts, patch) {
  return runJob('kit', async () => {
    const target = chosenFile('kit-target', 'the file to patch');
    const { original, result } = facts;
    const verified = $('kit-verified');
    delete verified.dataset.match;
    verified.textContent = '';
    // Only a file of the right length can be the right one: its CRC32 then tells.
    const lengthFits = [original.length, result.length].includes(target.size);
    const crc32 = lengthFits ? (await checksumsOf(target, ['crc32'])).crc32 : null;
    let expected = false;
    if (target.size === original.length && crc32 === original.crc32) {
      expected = true;
    } else if (target.size === result.length && crc32 === result.crc32) {
      throw new Stop('already-patched', `${target.name} is already patched: it is the file this page makes. ` +
        'Nothing was written.');
    } else {
      await askToGoOn('kit', 'wrong-image', `Stopped: ${target.name} is not the file this patch was made for ` +
        `(${target.size === original.length ? 'its CRC32 is another' : `it is ${bytes(target.size)} long, not ${bytes(original.length)}`}). ` +
        'That usually means a different dump or version of the file, another region or revision. Patching it ' +
        'would most likely give a broken file. Nothing was written. Check that you chose the right file, or ' +
        'press "Patch anyway" if you are sure.', 'kit-anyway');
    }
    const applied = await buildPatched('kit', { original: target, patch }, {
      beforeWriting: async (summary) => {
        if (expected || summary.length <= summary.originalLength) return;
        await askToGoOn('kit', 'grows', `Stopped: this patch writes past the end of ${target.name}, and the ` +
          `patched file would be ${bytes(summary.length - summary.originalLength)} longer. Nothing was written. ` +
          'Press "Patch anyway" if you are sure.', 'kit-anyway');
      },
    });
    const name = patchedName(target.name);
    download('kit', applied.result, name);
    setStatus('kit', 'working', 'Checking the patched file…');
    const sums = await checksumsOf(applied.result, ['crc32']);
    const matches = applied.result.size === result.length && sums.crc32 === result.crc32;
    verified.dataset.match = matches ? 'result' : 'none';
    verified.textContent = matches ? 'The patched file is the one this page promises: its length and CRC32 match.'
      : 'The patched file is not the one this page promises: its length or CRC32 differ.';
    return `Patched: ${recordCount(applied.records)} applied. The patched file downloads as ${name}; ` +
      'the file you chose is unchanged.';
  });
}

// Turns the page into the patch page it holds.
export function startKit() {
  const facts = readFacts();
  document.title = facts ? `Patch page: ${facts.description.trim() || facts.patchName}` : 'A damaged patch page';
  buildSection(facts);
  const patch = facts ? builtInPatch(facts.patchName) : null;
  const damaged = () => {
    setBusy('kit', true);
    setStatus('kit', 'failed', DAMAGED);
    $('kit-status').dataset.reason = 'damaged';
  };
  if (patch === null || patch.size !== facts.patchLength) return damaged();
  setBusy('kit', true);
  setStatus('kit', 'working', 'Checking this page\'s patch…');
  checksumsOf(patch, ['sha256']).then(({ sha256 }) => {
    if (sha256 !== facts.sha256) return damaged();
    setBusy('kit', false);
    setStatus('kit', 'idle', 'Choose the file to patch.');
    $('kit-run').addEventListener('click', () => patchWith(facts, patch));
    const card = $('kit-card');
    card.addEventListener('dragover', (event) => event.preventDefault());
    card.addEventListener('drop', (event) => {
      event.preventDefault();
      const [file] = event.dataTransfer.files;
      if (file) setFile($('kit-target'), file);
    });
  }, (error) => setStatus('kit', 'failed', `This page's patch could not be checked: ${errorText(error)}`));
  return undefined;
}
