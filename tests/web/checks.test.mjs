// SPDX-License-Identifier: MIT
// The page's checksums, compared with the system's tools, and its
// expected-checksum field, which says which file a pasted checksum is of.
//
// Run by `bash scripts/web test`, which builds the page and the programs.
import assert from 'node:assert/strict';

import { change, describe, header, nativeSums, random, randomBytes, session, test } from './fixtures.mjs';

const s = session();
const MiB = 1 << 20;

// The apply card's checksum boxes after a job, once both are done.
const applySums = async () => [await s.pageSums('apply-original-sums'), await s.pageSums('apply-result-sums')];

describe('checksums, compared with md5sum, sha1sum and zlib.crc32', () => {
  // The page reads a file in buffers of 1 MiB, four of which go round its
  // checksum workers: lengths on both sides of a buffer and of the ring.
  const cases = [
    { name: 'one byte', length: 1 },
    { name: 'one buffer and one byte', length: MiB + 1 },
    { name: 'more than the buffers that go round, ending inside one', length: 5 * MiB + 17 },
  ];
  for (const { name, length } of cases) {
    test(`make and apply: ${name}`, async () => {
      const next = random(length);
      const original = randomBytes(length, next), modified = Buffer.from(original);
      for (let n = 0; n < 20; n++) modified[Math.floor(next() * length)] ^= 0x5a;
      modified[length - 1] ^= 0xff;
      const originalFile = s.file(original, 'original.iso'), modifiedFile = s.file(modified, 'modified.iso');
      const want = [{ state: 'done', ...await nativeSums(originalFile) }, { state: 'done', ...await nativeSums(modifiedFile) }];

      const made = await s.pageMake(originalFile, modifiedFile);
      assert.equal(made.state, 'done', made.text);
      assert.deepEqual([await s.pageSums('make-original-sums'), await s.pageSums('make-modified-sums')], want);

      const applied = await s.pageApply(originalFile, s.file(made.bytes, 'patch.zrk'));
      assert.equal(applied.state, 'done', applied.text);
      assert.deepEqual(await applySums(), want);
    });
  }

  test('start once the job is over, one file after the other', async () => {
    const original = randomBytes(3 * MiB, random(7)), modified = Buffer.from(original);
    modified[5] ^= 1;
    // The order in which the job's status ends and each checksum appears.
    await s.page.evaluate(() => {
      window.order = [];
      window.watching = ['make-status', 'make-original-sums', 'make-modified-sums'].map((id) => {
        const observer = new MutationObserver((records) => {
          for (const { target, attributeName } of records) {
            const value = target.getAttribute(attributeName);
            if (id === 'make-status' ? value === 'done' : attributeName !== 'data-state' && value) window.order.push(id);
          }
        });
        observer.observe(document.getElementById(id), { attributes: true });
        return observer;
      });
    });
    const made = await s.pageMake(s.file(original), s.file(modified));
    assert.equal(made.state, 'done', made.text);
    await s.pageSums('make-modified-sums');
    const order = await s.page.evaluate(() => {
      for (const observer of window.watching) observer.disconnect();
      return window.order;
    });
    assert.deepEqual(order, ['make-status', ...Array(3).fill('make-original-sums'), ...Array(3).fill('make-modified-sums')]);
  });

  test('an empty file, and the file a patch grows from it', async () => {
    const empty = s.file(Buffer.alloc(0));
    const patchFile = s.file(Buffer.concat([header(), change(3, [1, 2])]), 'grow.zrk');
    const applied = await s.pageApply(empty, patchFile, undefined, ['apply-confirm']);
    assert.equal(applied.state, 'done', applied.text);
    const result = s.file(applied.bytes);
    assert.deepEqual(await applySums(), [{ state: 'done', ...await nativeSums(empty) },
      { state: 'done', ...await nativeSums(result) }]);
  });

  test('are not computed when the card says so', async () => {
    await s.page.$eval('#apply-sums-on', (box) => { box.checked = false; });
    const applied = await s.pageApply(s.file(Buffer.alloc(100)), s.file(Buffer.concat([header(), change(3, [1])])));
    assert.equal(applied.state, 'done', applied.text);
    assert.deepEqual(await s.page.$$eval('#apply-original-sums, #apply-result-sums', (boxes) => boxes.map((box) => box.hidden)),
      [true, true]);
    await s.page.$eval('#apply-sums-on', (box) => { box.checked = true; });
  });

  test('of the file to patch are shown when the patch is refused, and no checksum of a result', async () => {
    const original = s.file(randomBytes(3000, random(5)));
    const applied = await s.pageApply(original, s.file(Buffer.from('not a patch at all')));
    assert.equal(applied.state, 'failed');
    assert.deepEqual(await s.pageSums('apply-original-sums'), { state: 'done', ...await nativeSums(original) });
    assert.equal(await s.page.$eval('#apply-result-sums', (box) => box.hidden), true);
  });
});

describe('the expected checksum', () => {
  // Types the text into the field and returns the answer and its data-match.
  async function expect(text) {
    await s.page.$eval('#apply-expected', (field) => { field.value = ''; });
    await s.page.type('#apply-expected', text);
    return s.page.$eval('#apply-expected-result', (answer) => ({ match: answer.dataset.match, text: answer.textContent }));
  }

  test('tells the file to patch, the patched file and neither apart, whatever the spaces and the case', async () => {
    const next = random(99);
    const original = s.file(randomBytes(70000, next), 'game.iso');
    const other = s.file(randomBytes(70000, next), 'other.iso');
    const patchFile = s.file(Buffer.concat([header('Fix'), change(100, [1, 2, 3])]), 'fix.zrk');
    const applied = await s.pageApply(original, patchFile);
    assert.equal(applied.state, 'done', applied.text);
    const [originalSums, resultSums] = await applySums();
    const otherSums = await nativeSums(other);
    const spaced = (hex) => hex.toUpperCase().replace(/(.{4})/g, '$1 ').trim();

    const cases = [
      { text: originalSums.md5, match: 'original', says: /MD5 of the file to patch/ },
      { text: ` ${spaced(originalSums.crc32)} `, match: 'original', says: /CRC32 of the file to patch/ },
      { text: spaced(resultSums.sha1), match: 'result', says: /SHA-1 of the patched file/ },
      { text: resultSums.crc32.toUpperCase(), match: 'result', says: /CRC32 of the patched file/ },
      { text: otherSums.sha1, match: 'none', says: /matches neither .*different dump or version.*already patched/ },
      { text: otherSums.crc32, match: 'none', says: /matches neither/ },
      { text: 'not a checksum', match: undefined, says: /not a checksum/ },
      { text: originalSums.md5.slice(1), match: undefined, says: /32/ },
    ];
    for (const { text, match, says } of cases) {
      const answer = await expect(text);
      assert.equal(answer.match, match, `${text}: ${answer.text}`);
      assert.match(answer.text, says);
    }
  });

  test('typed before the job is answered once the checksums are done', async () => {
    const original = s.file(randomBytes(5000, random(100)));
    const sums = await nativeSums(original);
    await s.page.reload({ waitUntil: 'load' });
    assert.equal((await expect(sums.sha1)).match, undefined);
    await s.pageApply(original, s.file(Buffer.concat([header(), change(1, [9])])));
    await applySums();
    assert.equal((await s.page.$eval('#apply-expected-result', (answer) => answer.dataset.match)), 'original');
  });
});
