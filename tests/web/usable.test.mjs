// SPDX-License-Identifier: MIT
// The page as people use it: files dropped on its cards, the keyboard alone,
// a screen reader's view of it (checked by axe-core at the levels A and AA),
// a phone-sized screen and the system's dark mode.
//
// Run by `bash scripts/web test`, which builds the page and the programs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { repo, run } from './browser.mjs';
import { change, describe, header, session, test } from './fixtures.mjs';

const s = session();
const axeSource = fs.readFileSync(createRequire(path.join(repo, 'web/package.json')).resolve('axe-core/axe.min.js'), 'utf8');

// Drops files, given as [name, bytes], on the element that the selector
// finds, as the browser does when files are dragged there.
async function drop(selector, files) {
  await s.page.evaluate((target, dropped) => {
    const transfer = new DataTransfer();
    for (const [name, bytes] of dropped) transfer.items.add(new File([new Uint8Array(bytes)], name));
    const element = document.querySelector(target);
    for (const type of ['dragenter', 'dragover', 'drop'])
      element.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, selector, files.map(([name, bytes]) => [name, [...bytes]]));
}

// The names of the files in the fields, once the drop has been handled.
async function fieldNames(ids) {
  await new Promise((resolve) => setTimeout(resolve, 0));
  return s.page.evaluate((fields) => new Promise((resolve) => {
    // The page reads the start of dropped files to tell a patch: wait for it.
    const check = () => {
      const names = fields.map((id) => document.getElementById(id).files[0]?.name ?? null);
      if (document.querySelector('.dropping') === null && names.some((name) => name !== null)) resolve(names);
      else setTimeout(check, 20);
    };
    check();
  }), ids);
}

const patchBytes = Buffer.concat([header('Dropped'), change(2, [7])]);
const imageBytes = Buffer.from('an image, not a patch');

describe('dropped files', () => {
  const applyFields = ['apply-original', 'apply-patch'];
  const cases = [
    { name: 'a file on a field sets that field', drops: [['#apply-patch', [['fix.zrk', patchBytes]]]],
      fields: applyFields, want: [null, 'fix.zrk'] },
    { name: 'a file on a field\'s label sets that field', drops: [['label:has(#make-modified)', [['b.iso', imageBytes]]]],
      fields: ['make-original', 'make-modified'], want: [null, 'b.iso'] },
    { name: 'files on a card fill its first empty field, one after another',
      drops: [['#apply-card h2', [['game.iso', imageBytes]]], ['#apply-card .note', [['fix.zrk', patchBytes]]]],
      fields: applyFields, want: ['game.iso', 'fix.zrk'] },
    { name: 'two files on the apply card: the one with the patch signature is the patch, whatever the order',
      drops: [['#apply-card', [['fix.zrk', patchBytes], ['game.iso', imageBytes]]]],
      fields: applyFields, want: ['game.iso', 'fix.zrk'] },
    { name: 'two files on the apply card, patch last', drops: [['#apply-card', [['a.bin', imageBytes], ['b.bin', patchBytes]]]],
      fields: applyFields, want: ['a.bin', 'b.bin'] },
    { name: 'two files on the make card go to the original and the modified file in their order',
      drops: [['#make-card', [['a.iso', imageBytes], ['b.iso', imageBytes]]]],
      fields: ['make-original', 'make-modified'], want: ['a.iso', 'b.iso'] },
  ];
  for (const { name, drops, fields, want } of cases) {
    test(name, async () => {
      await s.page.reload({ waitUntil: 'load' });
      for (const [selector, files] of drops) {
        await drop(selector, files);
        await fieldNames(fields);
      }
      assert.deepEqual(await fieldNames(fields), want);
    });
  }

  test('two files that are both patches, or neither, fill no field and say why', async () => {
    for (const [files, says] of [[[['a.zrk', patchBytes], ['b.zrk', patchBytes]], /Both dropped files are patches/],
      [[['a.iso', imageBytes], ['b.iso', imageBytes]], /Neither dropped file/]]) {
      await s.page.reload({ waitUntil: 'load' });
      await drop('#apply-card', files);
      await s.page.waitForFunction(() => document.getElementById('apply-status').textContent !== '');
      assert.match(await s.page.$eval('#apply-status', (status) => status.textContent), says);
      assert.deepEqual(await s.page.$$eval('#apply-original, #apply-patch', (inputs) => inputs.map((input) => input.files.length)), [0, 0]);
    }
  });

  test('dropped files are applied like chosen ones', async () => {
    await s.page.reload({ waitUntil: 'load' });
    await drop('#apply-card', [['fix.zrk', patchBytes], ['game.iso', imageBytes]]);
    await fieldNames(applyFields);
    const status = await run(s.page, 'apply');
    assert.equal(status.state, 'done', status.text);
    const saved = await s.browser.download();
    const expected = Buffer.from(imageBytes);
    expected[2] = 7;
    assert.ok(fs.readFileSync(saved.path).equals(expected));
  });
});

// --- keyboard, screen readers, small and dark screens ------------------------

// The ids (or tag names) of the elements that Tab reaches, in order, from
// the top of the page once round.
async function tabOrder() {
  await s.page.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); });
  const seen = [];
  for (let n = 0; n < 60; n++) {
    await s.page.keyboard.press('Tab');
    const focused = await s.page.evaluate(() => {
      const element = document.activeElement;
      if (element === document.body) return null;
      const style = getComputedStyle(element);
      return { name: element.id || element.getAttribute('aria-label') || element.tagName,
        outline: element.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 };
    });
    if (focused === null || seen.some((entry) => entry.name === focused.name)) break;
    seen.push(focused);
  }
  return seen;
}

async function axeViolations() {
  await s.page.evaluate(axeSource);
  return s.page.evaluate(async () => {
    const result = await axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'] },
    });
    return result.violations.map((violation) =>
      `${violation.id} (${violation.impact}): ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
  });
}

describe('a page everyone can use', () => {
  test('every control is reached by Tab, in order, with a visible focus, and works from the keyboard', async () => {
    await s.page.reload({ waitUntil: 'load' });
    const order = await tabOrder();
    const names = order.map((entry) => entry.name);
    const controls = ['apply-original', 'apply-patch', 'apply-sums-on', 'apply-expected', 'apply-run',
      'make-original', 'make-modified', 'make-title', 'make-sums-on', 'make-run'];
    assert.deepEqual(names.filter((name) => controls.includes(name)), controls);
    assert.deepEqual(order.filter((entry) => !entry.outline).map((entry) => entry.name), []);

    await s.page.focus('#make-run');
    await s.page.keyboard.press('Enter');
    await s.page.waitForFunction(() => document.getElementById('make-status').dataset.state === 'failed');
    assert.match(await s.page.$eval('#make-status', (status) => status.textContent), /Choose the original file first/);
    await s.page.focus('#apply-sums-on');
    await s.page.keyboard.press('Space');
    assert.equal(await s.page.$eval('#apply-sums-on', (box) => box.checked), false);
    await s.page.keyboard.press('Space');
  });

  test('the copy buttons of the checksums are reached by Tab after a job, and copy', async () => {
    await s.page.reload({ waitUntil: 'load' });
    await s.pageApply(s.file(imageBytes), s.file(patchBytes, 'fix.zrk'));
    await s.pageSums('apply-result-sums');
    const names = (await tabOrder()).map((entry) => entry.name);
    for (const copy of ['Copy the CRC32 of the file to patch', 'Copy the SHA-1 of the patched file'])
      assert.ok(names.includes(copy), `${copy} is not reached: ${names.join(', ')}`);
    // The clipboard itself, stood in for: the headless browser has none.
    await s.page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text) => { window.copied = text; } } });
    });
    await s.page.click('[aria-label="Copy the MD5 of the patched file"]');
    assert.equal(await s.page.evaluate(() => window.copied), await s.page.$eval('#apply-result-sums', (box) => box.dataset.md5));
  });

  test('the statuses are announced to screen readers', async () => {
    const live = await s.page.$$eval('#apply-status, #make-status, #apply-expected-result, .sums-note',
      (elements) => elements.map((element) => element.getAttribute('role') === 'status' || element.getAttribute('aria-live') === 'polite'));
    assert.ok(live.length >= 4 && live.every(Boolean), String(live));
  });

  // axe-core at A and AA, on the idle page, after a job and after a refused
  // one, in the light and in the dark scheme, wide and 360 px wide.
  for (const scheme of ['light', 'dark']) {
    for (const width of [1000, 360]) {
      test(`axe-core finds nothing at A and AA: ${scheme}, ${width} px wide, idle, after a job and after a refusal`, async () => {
        await s.page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        await s.page.setViewport({ width, height: 800 });
        try {
          await s.page.reload({ waitUntil: 'load' });
          assert.deepEqual(await axeViolations(), [], 'idle');

          const grown = Buffer.concat([header('Grows'), change(40, [1, 2])]);
          const applied = await s.pageApply(s.file(imageBytes), s.file(grown, 'grow.zrk'), undefined, ['apply-confirm']);
          assert.equal(applied.state, 'done', applied.text);
          await s.pageSums('apply-result-sums');
          await s.page.type('#apply-expected', 'deadbeef');
          assert.equal(await s.page.$eval('.warning', (warning) => warning.textContent.startsWith('Warning')), true);
          assert.deepEqual(await axeViolations(), [], 'after a job');
          // Nothing wider than the screen: no scrolling sideways.
          assert.ok(await s.page.evaluate((screen) => document.documentElement.scrollWidth <= screen, width),
            'the page is wider than the screen');

          const refused = await s.pageApply(s.file(imageBytes), s.file(imageBytes, 'bad.zrk'));
          assert.equal(refused.state, 'failed');
          assert.deepEqual(await axeViolations(), [], 'after a refusal');
          const dark = await s.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
          assert.equal(dark === 'rgb(21, 21, 23)', scheme === 'dark', dark);
        } finally {
          await s.page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
          await s.page.setViewport({ width: 800, height: 600 });
        }
      });
    }
  }
});
