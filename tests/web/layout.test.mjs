// SPDX-License-Identifier: MIT
// The page's build refuses a module out of its place: page/ runs on the
// page's thread, worker/ in the workers, shared/ in both, and no card imports
// another. Each case adds one import to a copy of web/ and builds it.
//
// Run by `bash scripts/web test`, which builds the compiled core.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { repo } from './browser.mjs';

const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'page-layout-'));
after(() => fs.rmSync(copy, { recursive: true, force: true }));
fs.copyFileSync(path.join(repo, 'CMakeLists.txt'), path.join(copy, 'CMakeLists.txt'));
fs.cpSync(path.join(repo, 'web'), path.join(copy, 'web'), { recursive: true, filter: (from) => !from.includes('node_modules') });
fs.symlinkSync(path.join(repo, 'web', 'node_modules'), path.join(copy, 'web', 'node_modules'));

// Builds the copy with the line added at the top of module, then takes it
// out again: the build's status and what it printed.
function buildWith(module, line, extra = {}) {
  const at = path.join(copy, 'web', module);
  const before = fs.readFileSync(at, 'utf8');
  for (const [name, text] of Object.entries(extra)) fs.writeFileSync(path.join(copy, 'web', name), text);
  fs.writeFileSync(at, `${line}\n${before}`);
  fs.rmSync(path.join(copy, 'out.html'), { force: true });
  try {
    const run = spawnSync(process.execPath, [path.join(copy, 'web', 'build.mjs'), path.join(repo, 'build/web/core.mjs'),
      path.join(copy, 'out.html')], { encoding: 'utf8' });
    return { status: run.status, output: run.stdout + run.stderr };
  } finally {
    fs.writeFileSync(at, before);
    for (const name of Object.keys(extra)) fs.rmSync(path.join(copy, 'web', name));
  }
}

describe('the page\'s build', () => {
  test('builds the page as it is', () => {
    const { status, output } = buildWith('page/main.js', '');
    assert.equal(status, 0, output);
  });

  const only = '// SPDX-License-Identifier: MIT\nexport {};\n';
  for (const { name, module, line, extra, refusal } of [
    { name: 'a module of the page\'s imported by the worker', module: 'worker/main.js', line: "import '../page/ui.js';",
      refusal: "page/ui.js runs on the page's thread but the worker imports it" },
    { name: 'a module of the workers\' imported by the page', module: 'page/ui.js', line: "import '../worker/core.js';",
      refusal: 'worker/core.js runs in the workers but the page imports it' },
    { name: 'a shared module that only the page imports', module: 'page/ui.js', line: "import '../shared/only.js';",
      extra: { 'shared/only.js': only }, refusal: 'shared/only.js is in shared/ but only the page imports it' },
    { name: 'a shared module that only the worker imports', module: 'worker/core.js', line: "import '../shared/only.js';",
      extra: { 'shared/only.js': only }, refusal: 'shared/only.js is in shared/ but only the worker imports it' },
    { name: 'a module outside the three folders', module: 'shared/messages.js', line: "import '../loose.js';",
      extra: { 'loose.js': only }, refusal: 'loose.js is in none of page/, worker/ and shared/' },
    { name: 'a card that imports another card', module: 'page/kit-card.js', line: "import './applying-card.js';",
      refusal: 'the card page/kit-card.js imports the card page/applying-card.js' },
  ]) {
    test(`refuses ${name}`, () => {
      const { status, output } = buildWith(module, line, extra);
      assert.notEqual(status, 0, output);
      assert.ok(output.includes(`the page's modules are out of place: ${refusal}`), output);
      assert.equal(fs.existsSync(path.join(copy, 'out.html')), false, 'a refused page was written');
    });
  }
});
