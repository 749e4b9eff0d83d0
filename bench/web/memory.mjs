// SPDX-License-Identifier: MIT
// The memory of the browser: the sum of the proportional set sizes (PSS) of
// all its processes, so that memory shared between them counts once.
import fs from 'node:fs';

function children() {
  const byParent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(parent)) byParent.set(parent, []);
      byParent.get(parent).push(Number(entry));
    } catch { /* gone meanwhile */ }
  }
  return byParent;
}

// The process and all its descendants.
export function processTree(root) {
  const byParent = children();
  const tree = [];
  for (const todo = [root]; todo.length > 0;) {
    const pid = todo.pop();
    tree.push(pid);
    todo.push(...(byParent.get(pid) ?? []));
  }
  return tree;
}

// MiB of PSS of the browser whose first process is root; pids, if given,
// are its processes, found earlier.
export function browserMemory(root, pids = processTree(root)) {
  let kib = 0;
  for (const pid of pids) {
    try {
      const match = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (match) kib += Number(match[1]);
    } catch { /* gone meanwhile */ }
  }
  return kib / 1024;
}

// Samples browserMemory every interval ms until stop() is called, which
// returns the peak. The browser's processes are looked for afresh every
// half second only: walking every process of the machine each time would
// take a core away from what is measured.
export function samplePeak(root, interval = 50) {
  let pids = processTree(root), found = Date.now();
  let peak = browserMemory(root, pids);
  const timer = setInterval(() => {
    if (Date.now() - found >= 500) [pids, found] = [processTree(root), Date.now()];
    peak = Math.max(peak, browserMemory(root, pids));
  }, interval);
  return () => {
    clearInterval(timer);
    return Math.max(peak, browserMemory(root));
  };
}
