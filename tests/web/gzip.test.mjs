// SPDX-License-Identifier: MIT
// Patches compressed with gzip (NAME.zrk.gz): made with the system's gzip,
// the page applies them as Fitpatch applies the plain patch, from disk,
// served and read on the page's own thread; a damaged or cut one is refused
// before anything is written, with nothing saved or left in the page's
// storage; a dropped one is taken as the patch; and the make card saves
// the patch compressed where asked.
//
// Run by `bash scripts/web test`, which builds the page and the programs.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import zlib from 'node:zlib';

import { openPage, pageFile, serve } from './browser.mjs';
import { describe, everyEngine, random, randomBytes, session, test } from './fixtures.mjs';

const s = session();
const next = random(20270104);

// A patch of several MiB, so that it decompresses in many pieces: a
// stretch of 2.5 MiB rewritten, and changes scattered around it. Half the
// image is text, which compresses well; the rest does not compress.
const length = (4 << 20) + 4321;
const text = Buffer.from('Each line of the disc\'s script, again and again. '.repeat(Math.ceil(length / 2 / 48)));
const image = Buffer.concat([text.subarray(0, length >> 1), randomBytes(length - (length >> 1), next)]);
const modified = Buffer.from(image);
for (let at = 1 << 20; at < (7 << 19); at++) modified[at] ^= 0x5a;
for (let n = 0; n < 300; n++) modified[Math.floor(next() * length)] ^= 0x81;

// The system's gzip, keeping the plain patch beside the compressed one.
function gzipped(at) {
  const result = spawnSync('gzip', ['-k', '-f', at]);
  assert.equal(result.status, 0, String(result.stderr));
  return `${at}.gz`;
}

let original, plain, compressed, server;
before(async () => {
  original = s.file(image, 'disc.iso');
  const made = s.nativeMake(original, s.file(modified, 'disc-fixed.iso'), 'Compressed');
  assert.equal(made.status, 0);
  plain = made.path;
  compressed = gzipped(plain);
  assert.ok(fs.statSync(compressed).size < fs.statSync(plain).size * 0.9, 'the patch hardly compressed');
  server = await serve();
});
after(() => server?.close());

// The names of the files the page staged in the origin's private file
// system (the patched file's, and a decompressed patch's while its job runs).
const stagedFiles = (page) => page.evaluate(async () => {
  const names = [];
  for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
  return names.filter((name) => name.startsWith('patched-'));
});

async function opened(where) {
  if (where === 'from disk') return { page: s.page, close: async () => {} };
  const url = where === 'served' ? server.url : `file://${pageFile}#reading=page`;
  const page = await openPage(s.browser, url);
  await page.waitForFunction(() => document.documentElement.dataset.reading !== undefined, { polling: 50 });
  return { page, close: () => page.close() };
}

describe('a patch compressed with gzip', () => {
  for (const where of ['from disk', 'served', 'read on the page\'s thread']) {
    test(`is applied as Fitpatch applies the plain patch, ${where}`, everyEngine, async () => {
      const { page, close } = await opened(where);
      try {
        if (where.includes('thread')) assert.equal(await page.evaluate(() => document.documentElement.dataset.reading), 'page');
        const fromPlain = await s.pageApply(original, plain, page);
        assert.equal(fromPlain.state, 'done', fromPlain.text);
        const fromCompressed = await s.pageApply(original, compressed, page);
        assert.equal(fromCompressed.state, 'done', fromCompressed.text);
        assert.ok(fromCompressed.bytes.equals(s.nativeApply(original, plain).bytes), 'not Fitpatch\'s result');
        assert.equal(fromCompressed.name, fromPlain.name);
        // The description and the count of records, as for the plain patch.
        assert.equal(fromCompressed.text, fromPlain.text);
        assert.match(fromCompressed.text, /^Patch Description : Compressed/);
        // The decompressed patch was removed; the patched file stays staged
        // for its download until the next job.
        if (where === 'served' && s.browser.engine === 'chromium') assert.equal((await stagedFiles(page)).length, 1);
        assert.deepEqual(page.errors ?? [], []);
      } finally {
        await close();
      }
    });
  }

  // What reaches the decompressor damaged: the engines' own checks and the
  // length at the end of the stream each refuse it.
  const damages = [
    { name: 'cut short', damage: (bytes) => bytes.subarray(0, Math.floor(bytes.length * 0.6)) },
    { name: 'cut inside its trailer', damage: (bytes) => bytes.subarray(0, bytes.length - 3) },
    { name: 'with a flipped byte in its compressed data', damage: (bytes) => { bytes[bytes.length >> 1] ^= 0x10; return bytes; } },
    { name: 'with a wrong CRC32 at its end', damage: (bytes) => { bytes[bytes.length - 8] ^= 0x01; return bytes; } },
  ];
  for (const where of ['from disk', 'served']) {
    test(`damaged, is refused before anything is written, nothing saved or left behind, ${where}`, everyEngine, async () => {
      const { page, close } = await opened(where);
      try {
        for (const { name, damage } of damages) {
          const bad = s.file(damage(Buffer.from(fs.readFileSync(compressed))), 'damaged.zrk.gz');
          const refused = await s.pageApply(original, bad, page);
          assert.equal(refused.state, 'failed', `${name}: ${refused.text}`);
          assert.equal(refused.text, `${path.basename(bad)} is damaged: its compressed data is cut short or corrupt. ` +
            'Nothing was written.', name);
          assert.deepEqual(await page.$eval('#apply-save', (link) => [link.hidden, link.hasAttribute('href')]), [true, false], name);
          assert.equal(s.browser.pendingDownloads(), 0, name);
          if (where === 'served' && s.browser.engine === 'chromium') assert.deepEqual(await stagedFiles(page), [], name);
        }
        assert.equal(fs.readFileSync(original).equals(image), true);
      } finally {
        await close();
      }
    });
  }

  test('dropped with the file to patch, is taken as the patch', everyEngine, async () => {
    const dropped = await s.page.evaluate(async (files) => {
      const fields = ['apply-original', 'apply-patch'];
      for (const id of fields) document.getElementById(id).value = '';
      const transfer = new DataTransfer();
      for (const [name, bytes] of files) transfer.items.add(new File([new Uint8Array(bytes)], name));
      for (const type of ['dragenter', 'dragover', 'drop'])
        document.getElementById('apply-card').dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      for (;;) {
        const names = fields.map((id) => document.getElementById(id).files[0]?.name ?? null);
        if (names.every((name) => name !== null)) return names;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    // Named as neither a patch nor an image, the compressed patch first: its first bytes tell.
    }, [['fix.bin', [...fs.readFileSync(compressed).subarray(0, 4096)]], ['image.bin', [...image.subarray(0, 4096)]]]);
    assert.deepEqual(dropped, ['image.bin', 'fix.bin']);
  });
});

describe('the make card, saving the patch compressed', () => {
  test('saves NAME.zrk.gz, Forgepatch\'s patch once decompressed, and says both sizes', everyEngine, async () => {
    const changed = s.file(modified, 'disc-fixed.iso');
    const native = s.nativeMake(original, changed, 'Compressed');
    await s.page.$eval('#make-gzip', (box) => { box.checked = true; });
    try {
      const made = await s.pageMake(original, changed, 'Compressed');
      assert.equal(made.state, 'done', made.text);
      assert.equal(made.name, `${path.basename(changed, '.iso')}.zrk.gz`);
      assert.ok(zlib.gunzipSync(made.bytes).equals(native.patch), 'not Forgepatch\'s patch once decompressed');
      const figure = (count) => count.toLocaleString('en');
      assert.ok(made.text.includes(figure(native.patch.length)) && made.text.includes(figure(made.bytes.length)), made.text);
      // The patch page is made of the plain patch.
      assert.equal(await s.page.$eval('#make-kit', (button) => button.hidden), false);
    } finally {
      await s.page.$eval('#make-gzip', (box) => { box.checked = false; });
    }
  });
});
