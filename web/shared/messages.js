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
//   storage   where the patched file can be kept while it is made;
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
  Storage: 'storage',
  Probe: 'probe',
});

// What the workers send back, as data.type, with the fields of each.
export const Reply = Object.freeze({
  Statuses: 'statuses',      // text: the core's "Name=value ..." list
  Sniffed: 'sniffed',        // patch: whether the file starts like a patch
  Started: 'started',        // verdict, header, chunkLength
  Chunk: 'chunk',            // chunk, last, records
  Decompressing: 'decompressing',  // (decompressing a compressed patch begins)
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
  Storage: 'storage',        // way: one of Storage below
  Probed: 'probed',          // readable: whether the worker could read the Blob
  Error: 'error',            // message
});

// Where a worker can keep the patched file while it is made: a staged file
// in the origin's private file system, stretches moved to IndexedDB, or
// nothing but the browser's memory.
export const Storage = Object.freeze({
  PrivateFiles: 'private-files',
  IndexedDB: 'indexeddb',
  Memory: 'memory',
});

// The longest patched file a job makes where the browser gives the page no
// way to its disk (Storage.Memory): such a browser held one and a half
// times the file's length in memory while it saved it.
export const MEMORY_RESULT_LIMIT = 1 << 30;

// What a job says, before it writes anything, where the patched file would
// be longer than MEMORY_RESULT_LIMIT and the browser offers no way to disk;
// the page says the first sentence when it opens (noDiskNote).
const figure = (count) => count.toLocaleString('en');
export const noDiskNote = () => 'This browser gives the page no place on its disk for the patched file, ' +
  `so the page keeps it in memory and patches files of up to ${MEMORY_RESULT_LIMIT / 2 ** 30} GiB ` +
  `(${figure(MEMORY_RESULT_LIMIT)} bytes) here.`;
export const memoryRefusal = (length) => `The patched file would be ${figure(length)} bytes long: ` +
  `${noDiskNote()} Nothing was written. Try another browser, or the page served from a web address ` +
  'instead of opened from disk.';

// What a job says when a stretch of the patched file cannot be kept: what
// failed, and what to try.
export const keepFailed = (what) => `The patched file could not be kept while it was made: ${what}. ` +
  'Nothing was saved. Free some disk space, or try another browser, or the page served from a web ' +
  'address instead of opened from disk.';

// Names of the browser's errors without a message of their own.
const ERROR_WORDS = {
  QuotaExceededError: 'the browser\'s storage for this page is full',
  NotAllowedError: 'the browser did not allow it',
  SecurityError: 'the browser does not allow it for this page',
  NotReadableError: 'the browser could not read it',
  NotFoundError: 'what it needed was no longer there',
  NoModificationAllowedError: 'another part of the page held the file',
  InvalidStateError: 'the browser refused it in this state',
  AbortError: 'the browser stopped it',
  UnknownError: 'the browser failed for a reason of its own',
};

// Words for whatever the browser gave as an error: an Error or DOMException
// (its message, or words for its name), a text, or nothing at all (a
// transaction's error may be null). Never "null" or "undefined".
export function errorText(error) {
  const fallback = 'the browser gave no reason';
  if (error === null || error === undefined) return fallback;
  if (typeof error === 'string') return error.trim() || fallback;
  if (typeof error === 'object') {
    const message = typeof error.message === 'string' ? error.message.trim() : '';
    if (message !== '' && message !== 'null' && message !== 'undefined') return message;
    if (typeof error.name === 'string' && error.name !== '' && error.name !== 'Error')
      return ERROR_WORDS[error.name] ?? `the browser failed (${error.name})`;
    return fallback;
  }
  return String(error);
}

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
  ModifiedShorter: -8,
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

// The promise's value, or a rejection with the words of what once it has
// not settled within ms: a browser's storage may leave a call unanswered
// (a file held by a worker that has ended), and a job must not wait on it
// forever. The rejection's name is TimeoutError.
export function settleWithin(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(Object.assign(new Error(`${what} had no answer from the browser in ${ms / 1000} s`),
      { name: 'TimeoutError' })), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
