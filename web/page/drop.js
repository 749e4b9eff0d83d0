// SPDX-License-Identifier: MIT
// Files dropped on the cards. A file dropped on a file field sets that field;
// a file dropped elsewhere on a card fills the card's first empty field; two
// files dropped together fill both fields, and on the apply card the one
// that starts like a patch, as the core judges it, is the patch. The fields
// stay ordinary file inputs: a dropped file is set on them as if chosen.
import { $, setStatus } from './ui.js';
import { startsLikePatch } from './asking-workers.js';

const DROP_FIELDS = {
  'apply-card': ['apply-original', 'apply-patch'],
  'make-card': ['make-original', 'make-modified'],
};

// Sets file on the file field input, as if it had been chosen there.
export function setFile(input, file) {
  const transfer = new DataTransfer();
  transfer.items.add(file);
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

// The fields for the dropped files, in their order, or a text that says why
// they cannot go anywhere.
async function dropTargets(card, files, target) {
  const fields = DROP_FIELDS[card.id].map((id) => $(id));
  const onField = target.closest('label')?.querySelector('input[type=file]') ?? null;
  if (files.length === 1) {
    if (onField) return [onField];
    return [fields.find((field) => field.files.length === 0) ?? fields[0]];
  }
  if (files.length > 2) return 'Drop one file, or two together.';
  if (card.id !== 'apply-card') return fields;
  const signed = await Promise.all(files.map(startsLikePatch));
  if (signed[0] === signed[1]) {
    return signed[0] ? 'Both dropped files are patches: drop the file to patch and one patch.'
      : 'Neither dropped file starts with the patch signature ZRK10: drop the file to patch and its patch.';
  }
  return signed[0] ? [fields[1], fields[0]] : fields;
}

export function watchDrops(card) {
  const job = card.id.replace(/-card$/, '');
  const holding = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  card.addEventListener('dragover', (event) => {
    if (!holding(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    card.classList.add('dropping');
  });
  card.addEventListener('dragleave', (event) => {
    if (!card.contains(event.relatedTarget)) card.classList.remove('dropping');
  });
  card.addEventListener('drop', async (event) => {
    if (!holding(event)) return;
    event.preventDefault();
    card.classList.remove('dropping');
    const files = [...event.dataTransfer.files];
    if (files.length === 0 || card.querySelector('.actions button:disabled')) return;
    try {
      const targets = await dropTargets(card, files, event.target);
      if (typeof targets === 'string') return setStatus(job, 'idle', targets);
      targets.forEach((field, index) => setFile(field, files[index]));
      setStatus(job, 'idle', `Dropped: ${files.map((file) => file.name).join(', ')}.`);
    } catch (error) {
      setStatus(job, 'idle', `The dropped files could not be read: ${error.message}`);
    }
  });
}
