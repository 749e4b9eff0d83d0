// SPDX-License-Identifier: MIT
// Takes the README's picture of the page, docs/web-screenshot.png: the page
// in headless Chromium after it made a small patch and applied it, with the
// checksums of the file to patch and of the patched file, the file to patch
// checked before writing against the published checksums pasted into the
// expected-checksum field, and the result checked after.
//
//   node tests/web/screenshot.mjs   (after bash scripts/web browser)
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { launch, openPage, pick, repo, run } from './browser.mjs';

const work = path.join(repo, 'build/web-screenshot');
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
const original = path.join(work, 'game.iso'), modified = path.join(work, 'game-translated.iso');
fs.writeFileSync(original, Buffer.from('PLAYER 1 START  CONTINUE?  GAME OVER  '.repeat(4000)));
fs.writeFileSync(modified, Buffer.from('SPIELER 1 START WEITER?    SPIELENDE  '.repeat(4000)));

const browser = await launch(work);
try {
  const page = await openPage(browser);
  await page.setViewport({ width: 900, height: 1000 });
  await pick(page, 'make-original', original);
  await pick(page, 'make-modified', modified);
  await page.type('#make-title', 'German translation 1.0');
  // The picture is of the apply card's checksums: the make card does without.
  await page.click('#make-sums-on');
  await run(page, 'make');
  const patch = await browser.download();
  const named = path.join(work, patch.name);
  fs.renameSync(patch.path, named);
  await pick(page, 'apply-original', original);
  await pick(page, 'apply-patch', named);
  const sha1 = (at) => crypto.createHash('sha1').update(fs.readFileSync(at)).digest('hex');
  await page.type('#apply-expected', `${sha1(original)}, ${sha1(modified)}`);
  await run(page, 'apply');
  await browser.download();
  await page.waitForFunction(() => ['apply-original-sums', 'apply-result-sums']
    .every((id) => document.getElementById(id).dataset.state === 'done'), { polling: 50 });
  await page.evaluate(() => document.activeElement?.blur());
  const out = path.join(repo, 'docs/web-screenshot.png');
  await page.screenshot({ path: out, fullPage: true });
  console.log(`${path.relative(repo, out)} written`);
} finally {
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
}
