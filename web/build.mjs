// SPDX-License-Identifier: MIT
// Puts the page together as one self-contained file: the style sheet, the
// worker's source and the page script, inlined into index.html, so that the
// page works opened from disk.
//
//   node web/build.mjs CORE.js OUT.html
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [corePath, outPath] = process.argv.slice(2);
if (!corePath || !outPath) {
  console.error('usage: node web/build.mjs CORE.js OUT.html');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const read = (name) => fs.readFileSync(path.join(here, name), 'utf8');

// Inside a script element nothing may end the element early or start a
// comment that would hide its end.
function scriptText(name, text) {
  if (/<\/script|<!--/i.test(text)) throw new Error(`${name} cannot be inlined: it holds "</script" or "<!--"`);
  return text;
}

function replaceOnce(html, placeholder, content) {
  const at = html.indexOf(placeholder);
  if (at < 0 || html.indexOf(placeholder, at + 1) >= 0) throw new Error(`index.html must hold ${placeholder} once`);
  return html.slice(0, at) + content + html.slice(at + placeholder.length);
}

let html = read('index.html');
html = replaceOnce(html, '<link rel="stylesheet" href="style.css">', `<style>\n${read('style.css')}</style>`);
// The checksums come from hash-wasm (its WebAssembly is inlined in these).
const hashes = ['crc32', 'md5', 'sha1'].map((name) =>
  fs.readFileSync(path.join(here, `node_modules/hash-wasm/dist/${name}.umd.min.js`), 'utf8'));
// The worker's source: the compiled core, the checksums, the shared stage,
// the writers of the patched file, then the worker's own script.
const worker = scriptText('the worker', [fs.readFileSync(corePath, 'utf8'), ...hashes, read('stage.js'),
  read('sums.js'), read('result.js'), read('worker.js')].join('\n'));
html = replaceOnce(html, '<script src="page.js"></script>',
  `<script type="text/plain" id="worker-source">\n${worker}</script>\n` +
  `<script>\n${scriptText('the page script', ['stage.js', 'checksums.js', 'drop.js', 'page.js'].map(read).join('\n'))}</script>`);
fs.mkdirSync(path.dirname(outPath), { recursive: true });
fs.writeFileSync(outPath, html);
console.log(`${outPath}: ${fs.statSync(outPath).size} bytes`);
