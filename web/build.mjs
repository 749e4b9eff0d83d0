// SPDX-License-Identifier: MIT
// Puts the page together as one self-contained file, so that the page works
// opened from disk: esbuild bundles the worker's modules (worker/main.js,
// with the compiled core and hash-wasm) and the page's (page/main.js) into
// one script each, and they go inline into index.html with the style sheet.
// The folders say which thread a module runs on: page/ the page's, worker/
// the workers', shared/ both; the build refuses a module out of its place.
//
//   node web/build.mjs CORE.mjs OUT.html
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as esbuild from 'esbuild';

const [corePath, outPath] = process.argv.slice(2);
if (!corePath || !outPath) {
  console.error('usage: node web/build.mjs CORE.mjs OUT.html');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const read = (name) => fs.readFileSync(path.join(here, name), 'utf8');

// Refuses modules that import each other in a loop, however long: the
// page's modules import one way (see page/main.js and worker/main.js).
function refuseLoops(inputs) {
  const state = new Map();  // module -> 'open' while on the path, 'done' after
  const visit = (name, trail) => {
    if (state.get(name) === 'done') return;
    if (state.get(name) === 'open') throw new Error(`modules import each other in a loop: ${[...trail, name].join(' -> ')}`);
    state.set(name, 'open');
    for (const { path: imported } of inputs[name]?.imports ?? []) visit(imported, [...trail, name]);
    state.set(name, 'done');
  };
  for (const name of Object.keys(inputs)) visit(name, []);
}

// One script of the modules that entry imports. The worker's modules import
// the compiled core as 'compiled-core', and its WebAssembly, which emcc
// writes beside it, as 'compiled-core-wasm': its bytes, inlined in base64.
// The core asks where it was loaded from, which it never uses.
async function bundle(entry) {
  const result = await esbuild.build({
    entryPoints: [path.join(here, entry)],
    bundle: true,
    write: false,
    format: 'iife',
    target: 'es2022',
    legalComments: 'none',
    logLevel: 'warning',
    alias: { 'compiled-core': path.resolve(corePath), 'compiled-core-wasm': path.resolve(corePath.replace(/\.mjs$/, '.wasm')) },
    loader: { '.wasm': 'binary' },
    define: { 'import.meta.url': '""' },
    metafile: true,
    absWorkingDir: here,
  });
  refuseLoops(result.metafile.inputs);
  return { text: result.outputFiles[0].text, inputs: result.metafile.inputs };
}

// The page's own modules, by path from web/: the others are the compiled
// core and the npm packages.
const ownModules = (inputs) => Object.keys(inputs).filter((name) => !name.startsWith('..') && !name.includes('node_modules/'));

// Refuses a module in the wrong folder: one of page/ in the worker's script
// or of worker/ in the page's, one in shared/ that only one of them uses, one
// outside the three folders; and a card (page/*-card.js) that imports
// another card, since the cards share only through the modules below them.
function refuseMisplaced(pageInputs, workerInputs) {
  const page = new Set(ownModules(pageInputs)), worker = new Set(ownModules(workerInputs));
  const refuse = (message) => { throw new Error(`the page's modules are out of place: ${message}`); };
  for (const name of worker) if (name.startsWith('page/')) refuse(`${name} runs on the page's thread but the worker imports it`);
  for (const name of page) if (name.startsWith('worker/')) refuse(`${name} runs in the workers but the page imports it`);
  for (const name of new Set([...page, ...worker])) {
    if (!/^(page|worker|shared)\//.test(name)) refuse(`${name} is in none of page/, worker/ and shared/`);
    if (name.startsWith('shared/') && !(page.has(name) && worker.has(name)))
      refuse(`${name} is in shared/ but only the ${page.has(name) ? 'page' : 'worker'} imports it`);
  }
  const isCard = (name) => /^page\/[^/]*-card\.js$/.test(name);
  for (const name of [...page].filter(isCard)) {
    for (const { path: imported } of pageInputs[name].imports)
      if (isCard(imported)) refuse(`the card ${name} imports the card ${imported}`);
  }
}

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

// The project's version, from the project() line of CMakeLists.txt, and its
// address: FORGEPATCH_HOMEPAGE from the environment, else the default of
// that setting in CMakeLists.txt, the one place that spells it.
const cmake = fs.readFileSync(path.join(here, '..', 'CMakeLists.txt'), 'utf8');
const version = /^project\([^)]*\bVERSION\s+([0-9][^\s)]*)/m.exec(cmake)?.[1];
if (!version) throw new Error('CMakeLists.txt names no version in its project() line');
const homepage = process.env.FORGEPATCH_HOMEPAGE || /^set\(FORGEPATCH_HOMEPAGE\s+"([^"]+)"/m.exec(cmake)?.[1];
if (!homepage) {
  throw new Error('CMakeLists.txt sets no default for FORGEPATCH_HOMEPAGE (a line set(FORGEPATCH_HOMEPAGE "https://..." ...)), '
    + 'and the environment gives none: the page has no address to show');
}
const escapeHtml = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

let html = read('index.html').replaceAll('@VERSION@', escapeHtml(version)).replaceAll('@HOMEPAGE@', escapeHtml(homepage));
html = replaceOnce(html, '<link rel="stylesheet" href="style.css">', `<style>\n${read('style.css')}</style>`);
const worker = await bundle('worker/main.js');
const page = await bundle('page/main.js');
refuseMisplaced(page.inputs, worker.inputs);
html = replaceOnce(html, '<script src="page/main.js"></script>',
  `<script type="text/plain" id="worker-source">\n${scriptText('the worker', worker.text)}</script>\n`
  + `<script>\n${scriptText('the page script', page.text)}</script>`);
fs.mkdirSync(path.dirname(outPath), { recursive: true });
fs.writeFileSync(outPath, html);
console.log(`${outPath}: ${fs.statSync(outPath).size} bytes`);
