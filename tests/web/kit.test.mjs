// SPDX-License-Identifier: MIT
// Patch pages: made on the make card and on the third card, opened from disk
// and served, they check the chosen file first, give Fitpatch's result and
// check it; a cut page refuses.
//
// Run by `bash scripts/web test`, which builds the page and the programs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { openPage, pick, run, serve } from './browser.mjs';
import { change, chromiumOnly, describe, everyEngine, header, random, randomBytes, session, test } from './fixtures.mjs';

const s = session();

const next = random(4242);
const image = randomBytes(400000, next);
const modified = Buffer.from(image);
for (const at of [0, 5000, 399999]) modified[at] ^= 0x55;
modified.write('NEW TEXT', 200000, 'latin1');
const other = randomBytes(400000, next);

// The patch page saved by the button, as a file of the work folder.
async function savedPage(button, job) {
  const status = await run(s.page, job, button);
  assert.equal(status.state, 'done', status.text);
  const saved = await s.browser.download();
  const at = path.join(s.work, saved.name);
  fs.renameSync(saved.path, at);
  return { name: saved.name, at };
}

// Opens the patch page and reports what it says once it is ready.
async function openKit(url) {
  const page = await openPage(s.browser, url);
  await page.waitForFunction(() => document.getElementById('kit-status')?.dataset.state !== 'working',
    { timeout: 60_000, polling: 50 });
  return page;
}

const kitState = (page) => page.evaluate(() => ({
  state: document.getElementById('kit-status').dataset.state,
  reason: document.getElementById('kit-status').dataset.reason,
  text: document.getElementById('kit-status').textContent,
  verified: document.getElementById('kit-verified').dataset.match,
  anyway: !document.getElementById('kit-anyway').hidden,
}));

// Patches file with the patch page; the state, and the bytes saved if any.
async function patchWithKit(page, file, yes) {
  await pick(page, 'kit-target', file);
  let status = await run(page, 'kit');
  if (status.state === 'stopped' && yes) status = await run(page, 'kit', yes);
  const state = await kitState(page);
  if (state.state !== 'done') return { ...state, bytes: null };
  const saved = await s.browser.download();
  const bytes = fs.readFileSync(saved.path);
  fs.rmSync(saved.path);
  return { ...state, name: saved.name, bytes };
}

async function checkKit(url) {
  const page = await openKit(url);
  const requests = [];
  // WebKit's driver tells nothing of the requests: they are checked in the others.
  page.on?.('request', (request) => requests.push(request.url()));
  try {
    const shown = await page.evaluate(() => ({
      cards: document.getElementById('apply-card') !== null || document.getElementById('make-card') !== null,
      description: document.getElementById('kit-description').textContent,
      text: document.body.innerText }));
    assert.equal(shown.cards, false, 'a patch page shows the cards');
    assert.match(shown.description, /<b>Fix & "more"/);
    assert.match(shown.text, /made with Forgepatch \d/);
    assert.match(shown.text, /400,000 bytes whose SHA-1 is/);

    const cases = [
      { name: 'the right image', file: image, want: { state: 'done', verified: 'result' }, bytes: modified },
      { name: 'an image already patched', file: modified, want: { state: 'stopped', reason: 'already-patched', anyway: false } },
      { name: 'the wrong image', file: other, want: { state: 'stopped', reason: 'wrong-image', anyway: true } },
      { name: 'the wrong image, patched anyway', file: other, yes: 'kit-anyway', want: { state: 'done', verified: 'none' } },
      { name: 'a file of another length', file: image.subarray(1), want: { state: 'stopped', reason: 'wrong-image' } },
      // The browser must not give the saved file an extension of its own.
      { name: 'the right image, named without an extension', file: image, fileName: 'disc', saved: 'disc (patched)',
        want: { state: 'done', verified: 'result' }, bytes: modified },
    ];
    for (const { name, file, fileName = 'game.iso', saved = 'game (patched).iso', want, bytes, yes } of cases) {
      const got = await patchWithKit(page, s.file(file, fileName), yes);
      for (const [key, value] of Object.entries(want)) assert.equal(got[key], value, `${name}, ${key}: ${got.text}`);
      if (want.state === 'stopped') assert.equal(s.browser.pendingDownloads(), 0, `${name}: saved before a yes`);
      if (want.state === 'done') assert.ok(got.name.endsWith(`-${saved}`), `${name}: saved as ${got.name}`);
      if (bytes) assert.ok(got.bytes.equals(bytes), `${name}: not Fitpatch's result`);
    }
    // Last, so that what the page does is checked first.
    assert.deepEqual(requests.filter((at) => !/^(blob|data):/.test(at)), [], 'the patch page asked for something');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
}

describe('patch pages', () => {
  let fromMake, fromCard;
  const title = '<b>Fix & "more"</b>';

  test('are made on the make card, named after the modified file', everyEngine, async () => {
    await s.pageMake(s.file(image, 'game.iso'), s.file(modified, 'game-fixed.iso'), title);
    assert.equal(await s.page.$eval('#make-kit', (button) => button.hidden), false);
    fromMake = await savedPage('make-kit', 'make');
    assert.match(fromMake.name, /game-fixed\.html$/);
  });

  test('are made on the third card from a patch and its original', everyEngine, async () => {
    const patch = s.nativeMake(s.file(image), s.file(modified), title).path;
    await pick(s.page, 'kit-patch', patch);
    await pick(s.page, 'kit-original', s.file(image, 'game.iso'));
    fromCard = await savedPage('kit-run', 'kit');
    assert.match(fromCard.name, /native\.html$/);
  });

  test('made either way, check the file first, give Fitpatch\'s result and check it, from disk', everyEngine, async () => {
    await checkKit(`file://${fromMake.at}`);
    await checkKit(`file://${fromCard.at}`);
  });

  test('work served, and ask nothing of any host', everyEngine, async () => {
    const server = await serve(fromCard.at);
    try {
      await checkKit(server.url);
    } finally {
      server.close();
    }
  });

  test('cut short or changed, say they are damaged and patch nothing', everyEngine, async () => {
    const whole = fs.readFileSync(fromMake.at, 'latin1');
    const patchAt = 'id="kit-patch">', factsAt = 'id="kit-facts">';
    const start = whole.lastIndexOf(patchAt) + patchAt.length + 5;
    const changed = whole.slice(0, start) + (whole[start] === 'A' ? 'B' : 'A') + whole.slice(start + 1);
    for (const [name, text] of [['cut', whole.slice(0, start + 100)], ['changed', changed],
      ['cut in its facts', whole.slice(0, whole.lastIndexOf(factsAt) + factsAt.length + 15)]]) {
      const at = path.join(s.work, `${name}.html`);
      fs.writeFileSync(at, text, 'latin1');
      const page = await openKit(`file://${at}`);
      const state = await kitState(page);
      assert.deepEqual([state.state, state.reason], ['failed', 'damaged'], `${name}: ${state.text}`);
      assert.equal(await page.$eval('#kit-run', (button) => button.disabled), true, name);
      await page.close();
    }
  });

  test('are not offered for a patch larger than 64 MiB', async () => {
    const big = s.file(Buffer.concat([header('Big'), ...Array.from({ length: 270000 }, (_, i) => change(i * 300, new Array(255).fill(1)))]));
    await pick(s.page, 'kit-patch', big);
    await pick(s.page, 'kit-original', s.file(image));
    const status = await run(s.page, 'kit');
    assert.equal(status.state, 'failed');
    assert.match(status.text, /up to 64 MiB/);
  });
});

async function sha256(at) {
  const hash = crypto.createHash('sha256');
  for await (const piece of fs.createReadStream(at, { highWaterMark: 4 << 20 })) hash.update(piece);
  return hash.digest('hex');
}

describe('a patch page for a sparse pair of 2 GiB', chromiumOnly('minutes per engine; the other engines apply a sparse 1.2 GiB file on the apply card'), () => {
  test('gives Fitpatch\'s result, from disk and served', async () => {
    const length = 2 ** 31;
    const original = s.sparse(length, 'large.orig'), modified = s.sparse(length, 'large.mod');
    const handle = fs.openSync(modified, 'r+');
    const bytes = random(7);
    for (let n = 0; n < 100; n++) fs.writeSync(handle, randomBytes(1 + Math.floor(bytes() * 40), bytes), 0, undefined, Math.floor(bytes() * (length - 40)));
    fs.writeSync(handle, Buffer.from([1]), 0, 1, length - 1);
    fs.closeSync(handle);
    const patch = s.nativeMake(original, modified, 'Large').path;
    const expected = await sha256(s.nativeApply(original, patch, true).path);

    await pick(s.page, 'kit-patch', patch);
    await pick(s.page, 'kit-original', original);
    const kit = await savedPage('kit-run', 'kit');
    const server = await serve(kit.at);
    try {
      for (const url of [`file://${kit.at}`, server.url]) {
        const page = await openKit(url);
        await pick(page, 'kit-target', original);
        const status = await run(page, 'kit');
        assert.equal(status.state, 'done', `${url}: ${status.text}`);
        const saved = await s.browser.download();
        assert.equal((await kitState(page)).verified, 'result');
        assert.equal(await sha256(saved.path), expected, `${url}: not Fitpatch's result`);
        fs.rmSync(saved.path);
        await page.close();
      }
    } finally {
      server.close();
    }
  });
});
