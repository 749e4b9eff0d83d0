// SPDX-License-Identifier: MIT
// The make card's "may be longer" (make-grow): the page's patch for a
// modified file longer than the original must be Forgepatch -g's, byte for
// byte, and the page's apply card, after its yes (grows), must make the
// original the modified file; a shorter modified file is refused.
//
// Run by `bash scripts/web test`, which builds the page and the programs.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { forgepatch } from './browser.mjs';
import { describe, everyEngine, random, randomBytes, session, test } from './fixtures.mjs';

const s = session();
const { file, nativeApply, pageMake, pageApply, assertNoDownload } = s;

const setGrow = (on) => s.page.$eval('#make-grow', (box, value) => { box.checked = value; }, on);

// Forgepatch -g -q, as the page's make is to match it.
function nativeGrow(original, modified) {
  const out = path.join(path.dirname(original), `${path.basename(modified)}-grown.zrk`);
  const result = spawnSync(forgepatch, ['-g', '-q', original, modified, out], { encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, patch: result.status === 0 ? fs.readFileSync(out) : null };
}

describe('a modified file that may be longer, compared with Forgepatch -g', () => {
  const next = random(20270103);
  const chunk = 255 * 4096;  // the core's chunk: a tail that starts in one, or covers several
  const cases = [
    { name: 'a tail from a block border', length: 510, grown: 1400 },
    { name: 'a tail from inside a block, with changes before it', length: 300, grown: 1000, changes: [3, 200] },
    { name: 'a tail of one byte', length: 100, grown: 101 },
    { name: 'a tail of zeros', length: 256, grown: 700, zeros: true },
    { name: 'changes right before the original\'s end', length: 300, grown: 310, changes: [295, 296, 297, 298, 299] },
    { name: 'an empty original', length: 0, grown: 600 },
    { name: 'an original that ends inside a chunk, grown over several', length: chunk + 100, grown: 3 * chunk + 5,
      changes: [chunk + 99] },
    { name: 'equal lengths, as without the choice', length: 600, grown: 600, changes: [1, 254, 255] },
  ];
  for (const { name, length, grown, changes = [], zeros = false } of cases) {
    test(name, everyEngine, async () => {
      const original = randomBytes(length, next);
      const tail = zeros ? Buffer.alloc(grown - length) : randomBytes(grown - length, next);
      const modified = Buffer.concat([original, tail]);
      for (const at of changes) modified[at] = original[at] ^ 0x5a;
      const originalFile = file(original, 'original.iso'), modifiedFile = file(modified, 'modified.iso');

      const native = nativeGrow(originalFile, modifiedFile);
      assert.equal(native.status, 0, native.stdout);
      await setGrow(true);
      const made = await pageMake(originalFile, modifiedFile, '');
      await setGrow(false);
      assert.equal(made.state, 'done', made.text);
      assert.ok(made.bytes.equals(native.patch), 'the page made another patch than Forgepatch -g');

      const patchFile = file(made.bytes, 'patch.zrk');
      const applied = await pageApply(originalFile, patchFile, undefined, ['apply-confirm']);
      assert.equal(applied.state, 'done', applied.text);
      assert.ok(applied.bytes.equals(modified), 'the page\'s patched file is not the modified file');
      assert.ok(nativeApply(originalFile, patchFile).bytes.equals(modified), 'Fitpatch\'s patched file is not the modified file');
    });
  }

  test('a shorter modified file is refused, and a longer one without the choice', everyEngine, async () => {
    const longer = file(randomBytes(300, next)), shorter = file(randomBytes(299, next));
    assert.equal(nativeGrow(longer, shorter).status, 1);
    await setGrow(true);
    let made = await pageMake(longer, shorter, '');
    await setGrow(false);
    assert.equal(made.state, 'failed');
    assert.match(made.text, /is shorter than .*\(299 bytes and 300 bytes\): a patch can make a file longer, but cannot shorten it/);
    await assertNoDownload('make');

    made = await pageMake(shorter, longer, '');
    assert.equal(made.state, 'failed');
    assert.match(made.text, /different lengths \(299 bytes and 300 bytes\)/);
    await assertNoDownload('make');
  });
});
