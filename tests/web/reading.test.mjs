// SPDX-License-Identifier: MIT
// Where the page's workers may not read the chosen files, the page reads
// them on its own thread for them: the same bytes as the programs', every
// job, from disk and served, and a file that cannot be read said so. And
// whatever reads, the page makes no request that the browser refuses or
// that goes to the host.
//
// "#reading=page" has the page read for its workers in any browser.
// Run by `bash scripts/web test`, which builds the page and the programs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { openPage, pageFile, pick, run, serve } from './browser.mjs';
import { nativeSums, random, randomBytes, session } from './fixtures.mjs';

const s = session();
const next = random(20270103);

// Longer than the pieces the page hands over (1 MiB) and the core's chunks,
// with changes on and around their borders.
const length = (5 << 20) + 12345;
const image = randomBytes(length, next);
const modified = Buffer.from(image);
for (const at of [0, (1 << 20) - 1, 1 << 20, 255 * 4096, (3 << 20) + 7, length - 1]) modified[at] ^= 0xa5;
for (let n = 0; n < 400; n++) modified[Math.floor(next() * length)] ^= 0x3c;

let server;
before(async () => { server = await serve(); });
after(() => server?.close());

async function openReading(url) {
  const page = await openPage(s.browser, url);
  await page.waitForFunction(() => document.documentElement.dataset.reading !== undefined, { polling: 50 });
  return page;
}

const reading = (page) => page.evaluate(() => document.documentElement.dataset.reading);

const setText = (page, id, text) => page.$eval(`#${id}`, (input, value) => {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}, text);

describe('reading on the page\'s thread for the workers', () => {
  for (const where of ['from disk', 'served']) {
    test(`gives the programs' bytes in every job, ${where}`, async () => {
      const url = `${where === 'served' ? server.url : `file://${pageFile}`}#reading=page`;
      const page = await openReading(url);
      try {
        assert.equal(await reading(page), 'page');
        const original = s.file(image, 'disc.iso'), changed = s.file(modified, 'disc-fixed.iso');
        const native = s.nativeMake(original, changed, 'Paged');
        await setText(page, 'make-title', 'Paged');
        const made = await s.pageJob('make', { 'make-original': original, 'make-modified': changed }, undefined, page);
        assert.equal(made.state, 'done', made.text);
        assert.ok(made.bytes.equals(native.patch), 'the page made another patch than Forgepatch');

        // Checked against the expected checksums before and after writing,
        // with the checksums of both files in their boxes.
        const [before, after] = await Promise.all([nativeSums(original), nativeSums(changed)]);
        await setText(page, 'apply-expected', `${before.crc32}, ${after.sha1}`);
        const applied = await s.pageJob('apply', { 'apply-original': original, 'apply-patch': native.path }, undefined, page);
        assert.equal(applied.state, 'done', applied.text);
        assert.ok(applied.bytes.equals(s.nativeApply(original, native.path).bytes), 'not Fitpatch\'s result');
        // Served, Chromium stages the patched file, copied by workers of
        // the apply worker's own, each given a line of its own to the page.
        if (where === 'served' && /chrom/i.test(await s.browser.browser.version())) {
          const staged = await page.evaluate(async () => {
            const names = [];
            for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
            return names.filter((name) => name.startsWith('patched-')).length;
          });
          assert.equal(staged, 1, 'the patched file was not staged');
        }
        assert.equal(await page.$eval('#apply-expected-result', (line) => line.dataset.verified), 'yes');
        for (const [box, sums] of [['apply-original-sums', before], ['apply-result-sums', after]])
          assert.deepEqual(await s.pageSums(box, page), { state: 'done', ...sums }, box);
        await setText(page, 'apply-expected', '');

        // A patch page made here reads its own patch through the page too.
        await pick(page, 'kit-patch', native.path);
        await pick(page, 'kit-original', original);
        assert.equal((await run(page, 'kit')).state, 'done');
        const kitAt = s.file(fs.readFileSync((await s.browser.download()).path), 'kit.html');
        const kit = await openPage(s.browser, `file://${kitAt}#reading=page`);
        await kit.waitForFunction(() => document.getElementById('kit-status').dataset.state !== 'working', { polling: 50 });
        const patched = await s.pageJob('kit', { 'kit-target': original }, undefined, kit);
        assert.equal(patched.state, 'done', patched.text);
        assert.ok(patched.bytes.equals(modified), 'the patch page gave another file');
        assert.deepEqual(kit.errors, []);
        await kit.close();
        assert.deepEqual(page.errors, []);
      } finally {
        await page.close();
      }
    });
  }

  // A file gone after it was chosen: whoever reads it, the job fails and
  // says which file could not be read, and waits for nothing.
  for (const url of [`file://${pageFile}`, `file://${pageFile}#reading=page`]) {
    test(`a file that can no longer be read is named, ${url.includes('#') ? 'read by the page' : 'read by the workers'}`, { timeout: 120_000 }, async () => {
      const page = await openReading(url);
      try {
        const original = s.file(image, 'gone.iso'), changed = s.file(modified, 'kept.iso');
        const patch = s.nativeMake(original, changed).path;
        for (const [job, inputs, gone] of [
          ['make', { 'make-original': original, 'make-modified': changed }, original],
          ['apply', { 'apply-original': changed, 'apply-patch': patch }, patch],
        ]) {
          for (const [id, at] of Object.entries(inputs)) {
            await pick(page, id, at);
            // The browser learns the file's length now, and finds it gone as it reads.
            await page.$eval(`#${id}`, (input) => input.files[0].size);
          }
          fs.rmSync(gone);
          const status = await run(page, job);
          assert.equal(status.state, 'failed', `${job}: ${status.text}`);
          const name = gone === patch ? 'native\\.zrk' : 'gone\\.iso';
          assert.match(status.text, new RegExp(`Cannot read \\d+-${name}: the browser could not read it`), job);
        }
      } finally {
        await page.close();
      }
    });
  }
});

// The messages of the browser's console at the error level, the page's and
// its workers', where the browser lets the test read them (Chromium).
async function consoleErrors(page) {
  const errors = [];
  if (!page.createCDPSession) return null;
  let session;
  try {
    session = await page.createCDPSession();
  } catch {
    return null;
  }
  session.on('Log.entryAdded', ({ entry }) => {
    if (entry.level === 'error') errors.push(`${entry.source}: ${entry.text.slice(0, 200)}`);
  });
  await session.send('Log.enable');
  return errors;
}

describe('the console and the host', () => {
  test('a job refuses no request and asks the host for nothing but the page, from disk and served', async () => {
    const asked = [];
    const host = createServer((request, response) => {
      asked.push(request.url);
      if (request.url !== '/') return response.writeHead(404).end();
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(fs.readFileSync(pageFile));
    });
    await new Promise((resolve) => host.listen(0, '127.0.0.1', resolve));
    try {
      for (const url of [`file://${pageFile}`, `http://127.0.0.1:${host.address().port}/`]) {
        const page = await s.browser.browser.newPage();
        const errors = await consoleErrors(page);
        await page.goto(url, { waitUntil: 'load' });
        const original = s.file(image, 'image.iso'), changed = s.file(modified, 'image-fixed.iso');
        const made = await s.pageJob('make', { 'make-original': original, 'make-modified': changed }, undefined, page);
        assert.equal(made.state, 'done', made.text);
        const applied = await s.pageJob('apply', { 'apply-original': original, 'apply-patch': s.file(made.bytes, 'p.zrk') },
          undefined, page);
        assert.equal(applied.state, 'done', applied.text);
        assert.equal((await s.pageSums('apply-result-sums', page)).state, 'done');
        if (errors !== null) assert.deepEqual(errors, [], url);
        await page.close();
      }
      assert.deepEqual(asked, ['/']);
    } finally {
      host.close();
    }
  });
});
