// SPDX-License-Identifier: MIT
// Makes a patch page: this page without its cards, with one or more patches
// stored compressed, their descriptions and the names, lengths and
// checksums of the files they expect and of their results built in, as one
// self-contained HTML file (see kit-page.js for what it does when opened).
import { checksumsOf } from './checksum-ring-handle.js';
import { gzipStream } from '../shared/gzip.js';
import { ownSource } from './own-source.js';
import { Refusal, bytes } from './ui.js';

// The most stored (compressed) patch bytes a patch page holds, of all its
// patches together: the page keeps them in memory, as text and as bytes.
export const KIT_STORED_LIMIT = 64 << 20;

// The patch compressed with gzip, as the File that the page stores (named
// after the patch, with .gz). earlier is what the page's patches before it
// store: the compression stops, and the page is refused, as soon as all of
// them come to more than the limit.
export async function storedPatch(patch, earlier = 0) {
  const reader = gzipStream(patch).getReader();
  const pieces = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (earlier + size > KIT_STORED_LIMIT) {
      await reader.cancel();
      throw new Refusal(earlier === 0
        ? `The patch is ${bytes(patch.size)} long, more than 64 MiB even compressed: a patch page holds ` +
          'patches of up to 64 MiB stored compressed, since it keeps them in the memory of the browser, ' +
          'so the page offers none for this one.'
        : `With ${patch.name}, the patches come to more than 64 MiB stored compressed: a patch page holds ` +
          'up to 64 MiB of them, since it keeps them in the memory of the browser, so the page offers none ' +
          'for these.');
    }
    pieces.push(value);
  }
  return new File(pieces, `${patch.name}.gz`);
}

// "NAME, A bytes, stored in B bytes": how large a patch is and how large it
// is stored, as the card and the page say it.
export const sizesText = (name, length, storedLength) =>
  `${name}, ${bytes(length)}, stored in ${bytes(storedLength)}`;

// The stored patch in base64, in pieces read a slice at a time: a page's
// patches as one string would be some 85 MiB.
async function base64Pieces(stored) {
  const pieces = [];
  const step = 3 * 8192, slice = 128 * step;
  for (let start = 0; start < stored.size; start += slice) {
    const data = new Uint8Array(await stored.slice(start, start + slice).arrayBuffer());
    for (let at = 0; at < data.length; at += step)
      pieces.push(btoa(String.fromCharCode(...data.subarray(at, Math.min(at + step, data.length)))));
  }
  return pieces;
}

// The patch page, as a Blob. entries, in their order, are { patch,
// patchName, stored (from storedPatch), description, original, result },
// original and result being { length, crc32, md5, sha1 } of the file the
// patch expects (with its name too) and of the patched file.
export async function buildKit(entries) {
  const version = document.getElementById('version').textContent;
  const facts = { version, entries: [] };
  for (const { patch, patchName, stored, description, original, result } of entries) {
    const { sha256 } = await checksumsOf(stored, ['sha256']);
    facts.entries.push({ patchName, patchLength: patch.size, storedLength: stored.size, sha256, description,
      original, result });
  }
  // Nothing in the facts may end their script element.
  const json = JSON.stringify(facts).replace(/</g, '\\u003c');
  let html = ownSource.replace(/<header>[\s\S]*?<\/header>\s*/, '').replace(/<main>[\s\S]*?<\/main>\s*/, '');
  html = html.replace('<head>', '<head>\n<meta name="kit" content="the patches and their checksums follow the page\'s scripts">');
  // The patches come last, so that a page cut anywhere has its scripts,
  // which find a patch cut and say so.
  const end = html.lastIndexOf('</body>');
  const parts = [html.slice(0, end), `<script type="application/json" id="kit-facts">${json}</script>\n`];
  for (const [index, { stored }] of entries.entries())
    parts.push(`<script type="text/plain" id="kit-stored-${index + 1}">`, ...await base64Pieces(stored), '</script>\n');
  parts.push(html.slice(end));
  return new Blob(parts, { type: 'text/html' });
}
