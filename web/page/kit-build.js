// SPDX-License-Identifier: MIT
// Makes a patch page: this page without its cards, with a patch, its
// description and the lengths and checksums of the file it expects and of
// the result built in, as one self-contained HTML file (see kit-page.js for
// what it does when opened).
import { checksumsOf } from './checksum-ring-handle.js';
import { ownSource } from './own-source.js';
import { Refusal, bytes } from './ui.js';

// The largest patch a patch page holds: the page keeps it in memory, as text
// and as bytes, while it applies it.
export const KIT_PATCH_LIMIT = 64 << 20;

export function refuseLargePatch(patch) {
  if (patch.size > KIT_PATCH_LIMIT)
    throw new Refusal(`The patch is ${bytes(patch.size)} long: a patch page holds patches of up to 64 MiB, ` +
      'since it keeps the whole patch in the memory of the browser, so the page offers none for this one.');
}

// The patch in base64, in pieces: a whole patch would make one string of
// some 85 MiB.
async function base64Pieces(patch) {
  const data = new Uint8Array(await patch.arrayBuffer());
  const pieces = [];
  const step = 3 * 8192;
  for (let at = 0; at < data.length; at += step)
    pieces.push(btoa(String.fromCharCode(...data.subarray(at, Math.min(at + step, data.length)))));
  return pieces;
}

// The patch page, as a Blob. original and result are { length, crc32, md5,
// sha1 } of the file the patch expects and of the patched file.
export async function buildKit({ patch, patchName, description, original, result }) {
  refuseLargePatch(patch);
  const { sha256 } = await checksumsOf(patch, ['sha256']);
  const version = document.getElementById('version').textContent;
  const facts = { version, patchName, patchLength: patch.size, sha256, description, original, result };
  // Nothing in the facts may end their script element.
  const json = JSON.stringify(facts).replace(/</g, '\\u003c');
  let html = ownSource.replace(/<header>[\s\S]*?<\/header>\s*/, '').replace(/<main>[\s\S]*?<\/main>\s*/, '');
  html = html.replace('<head>', '<head>\n<meta name="kit" content="the patch and its checksums follow the page\'s scripts">');
  // The patch comes last, so that a page cut anywhere has its scripts, which
  // find the patch cut and say so.
  const end = html.lastIndexOf('</body>');
  return new Blob([html.slice(0, end), `<script type="application/json" id="kit-facts">${json}</script>\n`,
    '<script type="text/plain" id="kit-patch">', ...await base64Pieces(patch), '</script>\n', html.slice(end)],
  { type: 'text/html' });
}
