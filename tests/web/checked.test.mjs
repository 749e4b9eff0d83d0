// SPDX-License-Identifier: MIT
// Checked applying on the apply card: with an expected checksum the file to
// patch is checked before anything is written, a wrong image, an already
// patched one and a patch that makes the file longer stop until the user
// says yes, and the result is checked once written; the patched file's name
// and the page's foot.
//
// Run by `bash scripts/web test`, which builds the page and the programs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { pick, repo, run } from './browser.mjs';
import { change, describe, everyEngine, header, random, randomBytes, session, test } from './fixtures.mjs';

const s = session();

const next = random(2323);
const image = randomBytes(300000, next);
const patchBytes = Buffer.concat([header('Fix'), change(1000, [1, 2, 3]), change(299990, [7, 7])]);
const patched = Buffer.from(image);
patched.set([1, 2, 3], 1000);
patched.set([7, 7], 299990);
const other = randomBytes(300000, next);
const hash = (kind, bytes) => (kind === 'crc32'
  ? (crc32(bytes) >>> 0).toString(16).padStart(8, '0') : crypto.createHash(kind).update(bytes).digest('hex'));

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc;
}

// What the apply card shows: its status, the expected checksum's answer, the
// stop buttons, and whether anything was offered for saving.
const cardState = () => s.page.evaluate(() => {
  const status = document.getElementById('apply-status');
  const answer = document.getElementById('apply-expected-result');
  return {
    state: status.dataset.state, reason: status.dataset.reason, text: status.textContent,
    match: answer.dataset.match, verified: answer.dataset.verified,
    anyway: !document.getElementById('apply-anyway').hidden, confirm: !document.getElementById('apply-confirm').hidden,
    saved: document.getElementById('apply-save').hasAttribute('href'),
  };
});

async function applyChecked(file, patch, expected) {
  await s.page.$eval('#apply-expected', (field, value) => {
    field.value = value;
    field.dispatchEvent(new Event('input'));
  }, expected);
  await pick(s.page, 'apply-original', file);
  await pick(s.page, 'apply-patch', patch);
  await run(s.page, 'apply');
  return cardState();
}

describe('checked applying', () => {
  const cases = [
    { name: 'the right image, by its SHA-1', file: image, expected: hash('sha1', image),
      then: { state: 'done', match: 'original', verified: undefined }, result: patched },
    { name: 'the right image, by its CRC32, and the result by its MD5', file: image,
      expected: `${hash('crc32', image).toUpperCase()}, ${hash('md5', patched)}`,
      then: { state: 'done', match: 'original', verified: 'yes' }, result: patched },
    { name: 'an image already patched', file: patched, expected: `${hash('sha1', image)}; ${hash('sha1', patched)}`,
      then: { state: 'stopped', reason: 'already-patched', match: 'result', anyway: false }, says: /already patched/ },
    { name: 'the wrong image', file: other, expected: hash('md5', image),
      then: { state: 'stopped', reason: 'wrong-image', match: 'none', anyway: true }, says: /not the file this patch was made for/,
      yes: 'apply-anyway', after: { state: 'done', verified: 'no' } },
    { name: 'the right image, given only the result\'s checksum', file: image, expected: hash('crc32', patched),
      then: { state: 'stopped', reason: 'wrong-image', match: 'none', anyway: true },
      yes: 'apply-anyway', after: { state: 'done', verified: 'yes' }, result: patched },
    { name: 'without an expected checksum', file: image, expected: '',
      then: { state: 'done', match: undefined, verified: undefined }, result: patched },
  ];
  for (const { name, file, expected, then, says, yes, after, result } of cases) {
    test(name, everyEngine, async () => {
      const state = await applyChecked(s.file(file, 'game.iso'), s.file(patchBytes, 'fix.zrk'), expected);
      const { saved, ...shown } = state;
      // WebKit's driver gives an attribute that is not there as null.
      for (const [key, value] of Object.entries(then)) assert.equal(shown[key] ?? undefined, value, `${key}: ${state.text}`);
      if (says) assert.match(state.text, says);
      if (then.state === 'stopped') {
        assert.equal(saved, false, 'something was offered for saving before the yes');
        assert.equal(s.browser.pendingDownloads(), 0);
      }
      if (yes) {
        const status = await run(s.page, 'apply', yes);
        assert.equal(status.state, 'done', status.text);
        const afterState = await cardState();
        for (const [key, value] of Object.entries(after)) assert.equal(afterState[key], value, `${key}: ${afterState.text}`);
      }
      if ((yes ? after : then).state === 'done') {
        const download = await s.browser.download();
        assert.match(download.name, /^\d+-game \(patched\)\.iso$/);
        assert.ok(!result || fs.readFileSync(download.path).equals(result), 'not the patched file');
        fs.rmSync(download.path);
      }
    });
  }

  test('a patch that makes the file longer stops for a yes, after the checksum\'s', everyEngine, async () => {
    const grow = s.file(Buffer.concat([header('Grows'), change(300005, [9])]), 'grow.zrk');
    const longer = Buffer.concat([image, Buffer.alloc(5), Buffer.from([9])]);
    let state = await applyChecked(s.file(other, 'game.iso'), grow, hash('sha1', image));
    assert.deepEqual([state.state, state.reason, state.anyway, state.confirm, state.saved], ['stopped', 'wrong-image', true, false, false]);
    let status = await run(s.page, 'apply', 'apply-anyway');
    assert.deepEqual([status.state, status.reason], ['stopped', 'grows'], status.text);
    state = await cardState();
    assert.deepEqual([state.anyway, state.confirm, state.saved], [false, true, false]);
    assert.match(state.text, /6 bytes longer/);

    // Another job meanwhile ends the stopped one; growth alone stops too.
    state = await applyChecked(s.file(image, 'plain'), grow, '');
    assert.deepEqual([state.state, state.reason, state.confirm, state.saved], ['stopped', 'grows', true, false]);
    status = await run(s.page, 'apply', 'apply-confirm');
    assert.equal(status.state, 'done', status.text);
    const download = await s.browser.download();
    assert.match(download.name, /^\d+-plain \(patched\)$/);
    assert.ok(fs.readFileSync(download.path).equals(longer));
    assert.equal(s.browser.pendingDownloads(), 0, 'the stopped job saved something after all');
    assert.equal(await s.page.$eval('#apply-length', (line) => line.textContent), 'The patched file is 300,006 bytes long.');
  });
});

describe('names and the foot', () => {
  test('the patched file\'s name is said before the job, the extension kept', everyEngine, async () => {
    // The session's files have a number and a dash before their names.
    const names = [['disc.iso', 'disc (patched).iso'], ['backup.tar.gz', 'backup.tar (patched).gz'],
      ['README', 'README (patched)'], ['two words.bin', 'two words (patched).bin']];
    await s.page.$eval('#apply-expected', (field) => { field.value = ''; });
    for (const [name, saved] of names) {
      const target = s.file(image, name);
      await pick(s.page, 'apply-original', target);
      const note = await s.page.$eval('#apply-save-name', (line) => line.textContent);
      assert.ok(note.includes(`downloads as ${path.basename(target).replace(name, saved)};`), note);
      const applied = await s.pageApply(target, s.file(patchBytes, 'fix.zrk'));
      assert.equal(applied.name, path.basename(target).replace(name, saved));
    }
  });

  test('the foot shows the project\'s version and address', async () => {
    const cmake = fs.readFileSync(`${repo}/CMakeLists.txt`, 'utf8');
    const version = /^project\([^)]*VERSION\s+(\S+?)[\s)]/m.exec(cmake)[1];
    const foot = await s.page.$eval('#page-version', (line) => ({ text: line.textContent, href: line.querySelector('a').href }));
    assert.match(foot.text, new RegExp(`Forgepatch ${version.replace('.', '\\.')}\\b`));
    assert.match(foot.href, /^https:\/\//);
    assert.ok(foot.text.includes(foot.href), foot.text);
  });
});
