// SPDX-License-Identifier: MIT
// What the page and its workers say to each other, and the core's statuses.
// Both sides import this module, so a message or a status renamed on one
// side and not the other fails where it is used, in the tests, instead of
// going unanswered in a user's browser.

// The jobs a worker takes, as the data.job of the page's first message to it.
//   statuses  the core's list of statuses, for the check at start-up;
//   sniff     whether a file starts like a patch (for dropped files);
//   start-making, scan  a patch's header, then its records, stretch by stretch;
//   apply     check a patch, then build the patched file, or with wait set
//             wait for go before anything is written;
//   go        (to a waiting apply worker) write the patched file now;
//   describe  a patch's description, once its header is checked;
//   sum       one checksum of a file, in a ring of workers;
//   copy      copy a stretch of the original into a staged patched file;
//   probe     whether the worker can read a Blob that the page made.
export const Job = Object.freeze({
  Statuses: 'statuses',
  Sniff: 'sniff',
  StartMaking: 'start-making',
  Scan: 'scan',
  Apply: 'apply',
  Go: 'go',
  Describe: 'describe',
  Sum: 'sum',
  Copy: 'copy',
  Probe: 'probe',
});

// What the workers send back, as data.type, with the fields of each.
export const Reply = Object.freeze({
  Statuses: 'statuses',      // text: the core's "Name=value ..." list
  Sniffed: 'sniffed',        // patch: whether the file starts like a patch
  Started: 'started',        // verdict, header, chunkLength
  Chunk: 'chunk',            // chunk, last, records
  Described: 'described',    // description
  Checked: 'checked',        // summary: { records, bytes, first, last, length, originalLength }
  Writing: 'writing',        // (writing into the file itself begins)
  Progress: 'progress',      // done, total
  Refused: 'refused',        // reason: the name of the core's status
  Applied: 'applied',        // result, records
  SumProgress: 'sum-progress',  // kind, done, total
  Sum: 'sum',                // kind, hex
  Copied: 'copied',          // count
  CopyDone: 'copy-done',
  Probed: 'probed',          // readable: whether the worker could read the Blob
  Error: 'error',            // message
});

// The core's statuses (CORE_STATUSES in core.cpp) by name, with their values.
export const Status = Object.freeze({
  Done: 0,
  NeedBytes: 1,
  NotAPatch: -1,
  UnknownMethod: -2,
  NegativeOffset: -3,
  Damaged: -4,
  OriginalTooLong: -5,
  ModifiedTooLong: -6,
  LengthsDiffer: -7,
});

const statusNames = new Map(Object.entries(Status).map(([name, value]) => [value, name]));

// The name of a status value of the core.
export function statusName(value) {
  return statusNames.get(value) ?? `status ${value}`;
}

// Throws unless the core's list of statuses (core_statuses(): "Name=value "
// for each) is the one above, name for name and value for value.
export function checkStatuses(text) {
  const core = text.trim().split(/\s+/).map((pair) => pair.split('='));
  const same = core.length === statusNames.size &&
    core.every(([name, value]) => Object.hasOwn(Status, name) && Status[name] === Number(value));
  if (!same) throw new Error(`the page does not match its core: the core's statuses are ${text.trim()}`);
}

// The names of the patched files that the apply worker stages in the
// origin's private file system; the page removes those that earlier jobs
// left.
export const STAGED_FILE_PREFIX = 'patched-';
