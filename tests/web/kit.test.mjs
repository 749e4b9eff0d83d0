// SPDX-License-Identifier: MIT
// Patch pages: made on the make card (of one file) and on the third card (of
// several, a patch given compressed among them), opened from disk and
// served, they match the chosen files to the files they patch before
// writing anything, give Fitpatch's results and check them; a cut or
// altered page refuses.
//
// Run by `bash scripts/web test`, which builds the page and the programs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import { openPage, pick, run, serve } from './browser.mjs';
import { change, chromiumOnly, describe, everyEngine, header, random, randomBytes, session, test } from './fixtures.mjs';

const s = session();

const next = random(4242);
const image = randomBytes(400000, next);
const modified = Buffer.from(image);
for (const at of [0, 5000, 399999]) modified[at] ^= 0x55;
modified.write('NEW TEXT', 200000, 'latin1');
const other = randomBytes(400000, next);

// A release of three discs: the second's patch given compressed, the
// third's one that writes past the disc's end.
const discs = [randomBytes(300000, next), randomBytes(250000, next), randomBytes(200000, next)];
const fixed = discs.map((disc, index) => {
  const copy = Buffer.from(disc);
  for (let at = index; at < disc.length; at += 7919) copy[at] ^= 0xa5;
  return copy;
});
const growth = Buffer.concat([header('Disc 3'), change(10, [1, 2, 3]), change(discs[2].length, [9, 9, 9, 9])]);

// The patch page saved by the button, as a file of the work folder.
async function savedPage(button, job) {
  const status = await run(s.page, job, button);
  assert.equal(status.state, 'done', status.text);
  const saved = await s.browser.download();
  const at = path.join(s.work, saved.name);
  fs.renameSync(saved.path, at);
  return { name: saved.name, at, text: status.text };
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
  entries: [...document.querySelectorAll('[id^=kit-entry-]')].map(({ id, dataset }) =>
    ({ id, state: dataset.state, reason: dataset.reason, file: dataset.file, match: dataset.match })),
}));

// Drops the files (paths) on the patch page's card, as a file manager does,
// and waits until its field holds them.
async function dropOnKit(page, files) {
  const dropped = files.map((at) => [path.basename(at), fs.readFileSync(at).toString('base64')]);
  await page.evaluate((given) => {
    const transfer = new DataTransfer();
    for (const [name, base64] of given)
      transfer.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name));
    for (const type of ['dragenter', 'dragover', 'drop'])
      document.getElementById('kit-card').dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, dropped);
  await page.waitForFunction((count) => document.getElementById('kit-target').files.length === count,
    { timeout: 10_000, polling: 50 }, files.length);
}

// Patches files (one path or several) with the patch page; the state, and
// what it saved, by the names it saved them under.
async function patchWithKit(page, files, yes, dropped) {
  if (dropped) await dropOnKit(page, [files].flat());
  else await pick(page, 'kit-target', files);
  let status = await run(page, 'kit');
  if (status.state === 'stopped' && yes) status = await run(page, 'kit', yes);
  const state = await kitState(page);
  const saved = {};
  if (state.state === 'done') {
    for (let n = state.entries.filter((entry) => entry.state === 'done').length; n > 0; n--) {
      const download = await s.browser.download();
      saved[download.name.replace(/^\d+-/, '')] = fs.readFileSync(download.path);
      fs.rmSync(download.path);
    }
  }
  return { ...state, saved };
}

// Runs the cases on the patch page at url: { name, files (paths), yes,
// want (of the status), entries (of each entry, by k), saved (name ->
// bytes), text (that the status names) }; nothing saved unless done.
async function checkCases(page, cases) {
  for (const { name, files, yes, dropped, want, entries = {}, saved = {}, text } of cases) {
    const got = await patchWithKit(page, files, yes, dropped);
    if (text) assert.ok(got.text.includes(text), `${name}: ${got.text}`);
    for (const [key, value] of Object.entries(want)) assert.equal(got[key], value, `${name}, ${key}: ${got.text}`);
    for (const [k, fields] of Object.entries(entries))
      for (const [key, value] of Object.entries(fields)) assert.equal(got.entries[k - 1][key], value, `${name}, entry ${k} ${key}`);
    if (want.state !== 'done') assert.equal(s.browser.pendingDownloads(), 0, `${name}: saved before a yes`);
    assert.deepEqual(Object.keys(got.saved).sort(), Object.keys(saved).sort(), `${name}: saved`);
    // true: saved, of bytes that no program makes.
    for (const [file, bytes] of Object.entries(saved))
      if (bytes !== true) assert.ok(got.saved[file].equals(bytes), `${name}: ${file} is not Fitpatch's result`);
  }
}

// Checks what the page at url shows, then the cases, and that it asked
// nothing of any host.
async function checkKit(url, shows, cases) {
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
    assert.match(shown.text, /made with Forgepatch \d/);
    for (const pattern of shows) assert.match(shown.text, pattern);
    await checkCases(page, cases);
    // Last, so that what the page does is checked first.
    assert.deepEqual(requests.filter((at) => !/^(blob|data):/.test(at)), [], 'the patch page asked for something');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
}

describe('patch pages', () => {
  let fromMake, fromCard, discFiles, results;
  const title = '<b>Fix & "more"</b>';

  // The page of one file, which offers Patch anyway for another file.
  const checkOne = (url) => checkKit(url, [/<b>Fix & "more"/, /400,000 bytes whose SHA-1 is/], [
    { name: 'the right image', files: s.file(image, 'game.iso'), want: { state: 'done', verified: 'result' },
      entries: { 1: { state: 'done', match: 'result' } }, saved: { 'game (patched).iso': modified } },
    { name: 'an image already patched', files: s.file(modified, 'game.iso'),
      want: { state: 'stopped', reason: 'already-patched', anyway: false }, entries: { 1: { reason: 'already-patched' } } },
    { name: 'the wrong image', files: s.file(other, 'game.iso'), want: { state: 'stopped', reason: 'wrong-image', anyway: true } },
    { name: 'the wrong image, patched anyway', files: s.file(other, 'game.iso'), yes: 'kit-anyway',
      want: { state: 'done', verified: 'none' }, entries: { 1: { match: 'none' } }, saved: { 'game (patched).iso': true } },
    { name: 'a file of another length', files: s.file(image.subarray(1), 'game.iso'), want: { state: 'stopped', reason: 'wrong-image' } },
    // The browser must not give the saved file an extension of its own.
    { name: 'the right image, named without an extension', files: s.file(image, 'disc'),
      want: { state: 'done', verified: 'result' }, saved: { 'disc (patched)': modified } },
  ]);

  // The page of the three discs: each chosen file found whatever the order.
  const checkThree = (url) => {
    const chosen = discFiles.map((at) => s.file(fs.readFileSync(at), path.basename(at).replace(/^\d+-/, '')));
    const patched = s.file(results[1], 'disc2.bin');
    const stranger = s.file(other, 'stranger.bin');
    const all = Object.fromEntries(results.map((bytes, index) => [`disc${index + 1} (patched).bin`, bytes]));
    const name = (at) => path.basename(at);
    return checkKit(url, [/patches 3 files/, /disc1\.bin/, /250,000 bytes whose SHA-1 is/, /, stored in [\d,]+ bytes/], [
      { name: 'all three, shuffled', files: [chosen[2], chosen[0], chosen[1]], want: { state: 'done', verified: 'result' },
        entries: Object.fromEntries(chosen.map((at, index) => [index + 1, { state: 'done', file: name(at), match: 'result' }])),
        saved: all },
      { name: 'all three, shuffled, dropped on the page', files: [chosen[1], chosen[2], chosen[0]], dropped: true,
        want: { state: 'done', verified: 'result' },
        entries: Object.fromEntries(chosen.map((at, index) => [index + 1, { state: 'done', file: name(at), match: 'result' }])),
        saved: all },
      { name: 'an unrelated file among them', files: [chosen[1], stranger, chosen[0], chosen[2]],
        want: { state: 'stopped', reason: 'wrong-image', anyway: false }, entries: { 1: { state: 'waiting' } } },
      { name: 'an unrelated file alone', files: stranger, want: { state: 'stopped', reason: 'wrong-image', anyway: false } },
      { name: 'one already patched', files: [patched, chosen[2], chosen[0]], want: { state: 'done', verified: 'result' },
        entries: { 1: { state: 'done' }, 2: { state: 'stopped', reason: 'already-patched', file: name(patched) }, 3: { state: 'done' } },
        saved: { 'disc1 (patched).bin': results[0], 'disc3 (patched).bin': results[2] } },
      { name: 'one of them alone', files: chosen[1], want: { state: 'done' }, entries: { 1: { state: 'waiting' }, 2: { state: 'done' } },
        saved: { 'disc2 (patched).bin': results[1] } },
      { name: 'the same disc twice', files: [chosen[0], s.file(discs[0], 'copy.bin')], want: { state: 'stopped', reason: 'same-file' } },
    ].map((c) => (c.files === stranger || c.name.startsWith('an unrelated') ? { ...c, text: name(stranger) } : c)));
  };

  test('are made on the make card, of one file, named after the modified file', everyEngine, async () => {
    await s.pageMake(s.file(image, 'game.iso'), s.file(modified, 'game-fixed.iso'), title);
    assert.equal(await s.page.$eval('#make-kit', (button) => button.hidden), false);
    fromMake = await savedPage('make-kit', 'make');
    assert.match(fromMake.name, /game-fixed\.html$/);
    assert.match(fromMake.text, /\.zrk, [\d,]+ bytes, stored in [\d,]+ bytes/);
  });

  test('are made on the third card from several patches and their originals, one compressed', everyEngine, async () => {
    discFiles = discs.map((disc, index) => s.file(disc, `disc${index + 1}.bin`));
    const made = discFiles.slice(0, 2).map((at, index) => s.nativeMake(at, s.file(fixed[index]), `Disc ${index + 1}`));
    const compressed = s.file(zlib.gzipSync(made[1].patch), 'disc2.zrk.gz');
    const grows = s.file(growth, 'disc3.zrk');
    const patches = [made[0].path, made[1].path, grows];
    results = patches.map((patch, index) => s.nativeApply(discFiles[index], patch).bytes);
    assert.equal(results[2].length, discs[2].length + 4);
    // Pairs added and one removed: the rest are numbered on.
    for (let k = 2; k <= 4; k++) await s.page.click('#kit-add');
    await s.page.click('#kit-remove-3');
    assert.deepEqual(await s.page.$$eval('#kit-pairs input', (inputs) => inputs.map(({ id }) => id)),
      ['kit-patch', 'kit-original', 'kit-patch-2', 'kit-original-2', 'kit-patch-3', 'kit-original-3']);
    for (const [index, patch] of [made[0].path, compressed, grows].entries()) {
      await pick(s.page, index === 0 ? 'kit-patch' : `kit-patch-${index + 1}`, patch);
      await pick(s.page, index === 0 ? 'kit-original' : `kit-original-${index + 1}`, discFiles[index]);
    }
    fromCard = await savedPage('kit-run', 'kit');
    assert.match(fromCard.name, /native\.html$/);
    // Each patch's size and its size stored, the compressed one's decompressed.
    for (const patch of patches) {
      const size = `${path.basename(patch)}, ${fs.statSync(patch).size.toLocaleString('en')} bytes, stored in `;
      assert.ok(fromCard.text.replace(path.basename(compressed).replace(/\.gz$/, ''), path.basename(made[1].path)).includes(size),
        `${size}: ${fromCard.text}`);
    }
  });

  test('of one file, check it first, give Fitpatch\'s result and check it, or patch anyway, from disk', everyEngine, async () => {
    await checkOne(`file://${fromMake.at}`);
  });

  test('of several files, find each chosen file in any order before writing, from disk and served', everyEngine, async () => {
    await checkThree(`file://${fromCard.at}`);
    const server = await serve(fromCard.at);
    try {
      await checkThree(server.url);
    } finally {
      server.close();
    }
  });

  test('cut short or changed, say they are damaged and patch nothing', everyEngine, async () => {
    const whole = fs.readFileSync(fromCard.at, 'latin1');
    const storedAt = (k) => whole.lastIndexOf(`id="kit-stored-${k}">`) + `id="kit-stored-${k}">`.length;
    const factsAt = 'id="kit-facts">';
    const start = storedAt(2) + 5;
    const changed = whole.slice(0, start) + (whole[start] === 'A' ? 'B' : 'A') + whole.slice(start + 1);
    // A stored stream damaged, with the SHA-256 in the facts made to fit:
    // the page opens, and finds it damaged when it decompresses it.
    const end = whole.indexOf('<', storedAt(1));
    const stream = Buffer.from(whole.slice(storedAt(1), end), 'base64');
    const facts = JSON.parse(whole.slice(whole.lastIndexOf(factsAt) + factsAt.length, whole.indexOf('</script>', whole.lastIndexOf(factsAt))));
    stream[stream.length >> 1] ^= 0xff;
    const sum = crypto.createHash('sha256').update(stream).digest('hex');
    const refitted = whole.slice(0, storedAt(1)).replace(facts.entries[0].sha256, sum) + stream.toString('base64') + whole.slice(end);
    for (const [name, text, opens] of [['cut', whole.slice(0, storedAt(2) + 100)], ['changed', changed],
      ['cut in its facts', whole.slice(0, whole.lastIndexOf(factsAt) + factsAt.length + 15)],
      ['a stored stream damaged', refitted, true]]) {
      const at = path.join(s.work, `${name}.html`);
      fs.writeFileSync(at, text, 'latin1');
      const page = await openKit(`file://${at}`);
      if (opens) {
        assert.equal((await kitState(page)).state, 'idle', name);
        await pick(page, 'kit-target', [discFiles[1], discFiles[0]]);
        await run(page, 'kit');
      }
      const state = await kitState(page);
      assert.deepEqual([state.state, state.reason], ['failed', 'damaged'], `${name}: ${state.text}`);
      assert.equal(s.browser.pendingDownloads(), 0, `${name}: saved`);
      if (!opens) assert.equal(await page.$eval('#kit-run', (button) => button.disabled), true, name);
      await page.close();
    }
  });

  test('are not offered for patches of more than 64 MiB together, stored compressed', async () => {
    // Random bytes, which do not compress: each patch fits alone, not both.
    const big = () => s.file(Buffer.concat([header('Big'), crypto.randomBytes(40 << 20)]), 'big.zrk');
    await s.page.reload({ waitUntil: 'load' });
    await s.page.click('#kit-add');
    for (const k of ['', '-2']) {
      await pick(s.page, `kit-patch${k}`, big());
      await pick(s.page, `kit-original${k}`, s.file(image));
    }
    const status = await run(s.page, 'kit');
    assert.equal(status.state, 'failed');
    assert.match(status.text, /more than 64 MiB stored compressed/);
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

    await s.page.reload({ waitUntil: 'load' });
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
