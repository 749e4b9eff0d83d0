// SPDX-License-Identifier: MIT
// Opens a released page from disk in headless Chromium and does one round
// trip with it: makes a patch of two files, which must be byte for byte the
// patch the released Forgepatch makes, then applies it to the original,
// which must give the modified file.
//
//   node scripts/check-page.mjs PAGE.html FORGEPATCH WORK-FOLDER
// (puppeteer-core in web/node_modules and Chromium: scripts/check-release
// sees to both.)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, openPage, pick, run } from '../tests/web/browser.mjs';

const [pageFile, forgepatch, work] = process.argv.slice(2).map((arg) => path.resolve(arg));
fs.mkdirSync(work, { recursive: true });
const original = path.join(work, 'disc.img'), modified = path.join(work, 'disc-fixed.img');
const block = Buffer.from('Track 01, sector data, version one. '.repeat(2000));
const changed = Buffer.from(block);
for (const at of [0, 4095, 4096, 30000, changed.length - 1]) changed[at] ^= 0x5a;
changed.write('VERSION TWO', 50000, 'latin1');
fs.writeFileSync(original, block);
fs.writeFileSync(modified, changed);

const title = 'release check';
const native = path.join(work, 'native.zrk');
const made = spawnSync(forgepatch, ['-q', '-d', title, original, modified, native], { encoding: 'latin1' });
assert.equal(made.status, 0, `Forgepatch failed: ${made.stdout}`);

const browser = await launch(work, 'chromium');
try {
  const page = await openPage(browser, pathToFileURL(pageFile).href);
  await pick(page, 'make-original', original);
  await pick(page, 'make-modified', modified);
  await page.$eval('#make-title', (input, value) => { input.value = value; }, title);
  const make = await run(page, 'make');
  assert.equal(make.state, 'done', `making the patch: ${make.text}`);
  const patch = await browser.download();
  assert.match(patch.name, /\.zrk$/);
  assert.deepEqual(fs.readFileSync(patch.path), fs.readFileSync(native), 'the page\'s patch is not Forgepatch\'s');
  const named = path.join(work, patch.name);
  fs.renameSync(patch.path, named);

  await pick(page, 'apply-original', original);
  await pick(page, 'apply-patch', named);
  const apply = await run(page, 'apply');
  assert.equal(apply.state, 'done', `applying the patch: ${apply.text}`);
  const patched = await browser.download();
  assert.deepEqual(fs.readFileSync(patched.path), changed, 'the patched file is not the modified one');
  assert.deepEqual(page.errors, [], 'the page reported errors');
  console.log(`page check passed: ${path.basename(pageFile)} made ${fs.statSync(native).size} bytes of patch, applied it`);
} finally {
  await browser.close();
}
