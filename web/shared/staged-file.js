// SPDX-License-Identifier: MIT
// The third way the apply worker writes the patched file (see
// worker/result-writers.js for the shape they share): into a new file of the
// origin's private file system, which the page then offers for download as
// one file backed by the disk. Saving a file made so costs the browser no
// more than saving the original, and no memory, where a Blob of tens of
// thousands of slices costs it several times as much, and some browsers
// hold a Blob's every byte in memory while they save it.
//
// The original is copied into the file first. Where the browser lets
// several handles write into one file at once, COPIERS workers copy it side
// by side, each a stretch of its own through a handle of its own; where it
// opens one handle per file, the apply worker copies it all through its own.
// Then the written bytes go to their places.
import { PieceReader, postFiles } from './file-reading.js';
import { Job, Reply, STAGED_FILE_PREFIX, errorText, keepFailed, settleWithin } from './messages.js';

const COPIERS = 3;
const COPY_WRITE_LENGTH = 1 << 20;  // writes of 1 MiB were the fastest
const SHARED = { mode: 'readwrite-unsafe' };
// Runs closer than this go as one write where the browser opens one handle
// per file: a write there cost some 90 microseconds, as much as reading
// several KiB of the original.
const SINGLE_HANDLE_JOIN_GAP = 64 << 10;

// The origin's private file system, if the page has one it can write into
// from its workers.
export async function privateFolder() {
  if (typeof FileSystemFileHandle === 'undefined' || !('createSyncAccessHandle' in FileSystemFileHandle.prototype) ||
      typeof navigator.storage?.getDirectory !== 'function')
    return null;
  try {
    return await navigator.storage.getDirectory();
  } catch {
    return null;  // opened from disk, in some browsers: not allowed
  }
}

function writeAt(access, bytes, at) {
  let written;
  try {
    written = access.write(bytes, { at });
  } catch (error) {
    throw new Error(keepFailed(`the browser refused a write into the page's storage (${errorText(error)})`));
  }
  if (written !== bytes.length) throw new Error(keepFailed('the browser\'s storage for this page is full'));
}

// [start, end) of the original into the file of access; onCopied(count)
// learns of every part copied.
async function copyInto(access, original, start, end, onCopied) {
  const pieces = new PieceReader(original, original.slice(start, end).stream());
  try {
    const buffer = new Uint8Array(COPY_WRITE_LENGTH);
    for (let at = start; at < end;) {
      const length = await pieces.fill(buffer, end - at);
      writeAt(access, buffer.subarray(0, length), at);
      at += length;
      onCopied(length);
    }
  } finally {
    await pieces.cancel();
  }
}

// One copier's work (in a worker of its own): [start, end) of the original
// into the staged file of that name.
export async function copyStretch({ original, name, start, end }) {
  const folder = await navigator.storage.getDirectory();
  const handle = await folder.getFileHandle(name);
  const access = await handle.createSyncAccessHandle(SHARED);
  try {
    await copyInto(access, original, start, end, (count) => postMessage({ type: Reply.Copied, count }));
  } finally {
    access.close();
  }
  postMessage({ type: Reply.CopyDone });
}

// Tries at removing a staged file, further apart each time: a handle that
// was just closed, or whose worker just ended, may hold the file a moment
// more. A removal the browser leaves unanswered is given up at once.
const REMOVE_TRIES = 5;
const REMOVE_WAIT = 200;
const REMOVE_ANSWER = 5000;

// Removes the staged file of that name; the reason, where it would not go,
// or null.
export async function removeStaged(folder, name) {
  let reason = null;
  for (let attempt = 0; attempt < REMOVE_TRIES; attempt++) {
    if (attempt > 0) await new Promise((resolve) => setTimeout(resolve, REMOVE_WAIT * attempt));
    try {
      await settleWithin(folder.removeEntry(name), REMOVE_ANSWER, 'removing it');
      return null;
    } catch (error) {
      if (error?.name === 'NotFoundError') return null;
      reason = errorText(error);
      if (error?.name === 'TimeoutError') break;
    }
  }
  return reason;
}

export class StagedFile {
  // A new staged file in folder, holding a copy of the original once this
  // resolves; onCopied(count) learns of every part copied.
  static async create(folder, original, onCopied) {
    const name = `${STAGED_FILE_PREFIX}${Date.now()}-${Math.random().toString(36).slice(2)}`;
    let handle;
    try {
      handle = await folder.getFileHandle(name, { create: true });
    } catch (error) {
      throw new Error(keepFailed(`the browser refused a file for it in the page's storage (${errorText(error)})`));
    }
    const staged = new StagedFile(folder, name, handle);
    try {
      try {
        staged.access = await handle.createSyncAccessHandle(SHARED);
      } catch (error) {
        throw new Error(keepFailed(`the browser refused to open its file in the page's storage (${errorText(error)})`));
      }
      if (await staged.sharesWriting()) {
        await staged.copy(original, onCopied);
      } else {
        // Such a browser also takes long over every write: close runs go
        // as one, with the original's bytes between them.
        staged.joinGap = SINGLE_HANDLE_JOIN_GAP;
        await copyInto(staged.access, original, 0, original.size, onCopied);
      }
    } catch (error) {
      throw await staged.failed(error);
    }
    return staged;
  }

  constructor(folder, name, handle) {
    this.folder = folder;
    this.name = name;
    this.handle = handle;
    this.access = null;
    this.copiers = [];
    this.joinGap = 0;  // a write per run costs less than reading what lies between
  }

  // Whether a second handle opens beside this.access: some browsers open
  // one per file, whatever the mode asked for.
  async sharesWriting() {
    try {
      (await this.handle.createSyncAccessHandle(SHARED)).close();
      return true;
    } catch {
      return false;
    }
  }

  // Stretches of whole MiBs, one for each copier. A copier that fails lets
  // the others end before the job goes on, so that no worker is stopped
  // while it holds a handle of the file.
  async copy(original, onCopied) {
    const step = Math.ceil(original.size / COPIERS / COPY_WRITE_LENGTH) * COPY_WRITE_LENGTH;
    const jobs = [];
    for (let start = 0; start < original.size; start += step) {
      const copier = new Worker(self.location.href);
      this.copiers.push(copier);
      jobs.push(new Promise((resolve, reject) => {
        copier.onerror = (event) => reject(new Error(event.message || 'a copy of the original stopped'));
        copier.onmessage = ({ data }) => {
          if (data.type === Reply.Copied) onCopied(data.count);
          else if (data.type === Reply.CopyDone) resolve();
          else if (data.type === Reply.Error) reject(new Error(data.message));
        };
        postFiles(copier, { job: Job.Copy, original, name: this.name, start, end: Math.min(original.size, start + step) })
          .catch(reject);
      }));
    }
    try {
      const ends = await Promise.allSettled(jobs);
      const failure = ends.find((end) => end.status === 'rejected');
      if (failure) throw failure.reason;
    } finally {
      this.stopCopiers();
    }
  }

  stopCopiers() {
    for (const copier of this.copiers.splice(0)) copier.terminate();
  }

  async put(at, bytes) {
    writeAt(this.access, bytes, at);
  }

  // The patched file, as a File of the private file system.
  async finish(length) {
    try {
      this.access.truncate(length);
      this.access.flush();
    } catch (error) {
      throw new Error(keepFailed(`the browser could not finish its file in the page's storage (${errorText(error)})`));
    }
    this.access.close();
    this.access = null;
    return this.handle.getFile();
  }

  // The job's error once the staged file is removed, with a word on the
  // staged file if it would not go.
  async failed(error) {
    const reason = await this.remove();
    if (reason === null) return error;
    return new Error(`${errorText(error)} (Its unfinished copy could not be removed from the page's ` +
      `storage: ${reason}. The page removes it when it next opens.)`);
  }

  // Removes the staged file; the reason, where it would not go, or null.
  async remove() {
    this.stopCopiers();
    try {
      this.access?.close();
    } catch { /* closed already */ }
    this.access = null;
    return removeStaged(this.folder, this.name);
  }
}
