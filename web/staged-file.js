// SPDX-License-Identifier: MIT
// The third way the apply worker writes the patched file (see
// result-writers.js for the shape they share): into a new file of the
// origin's private file system (only where the page is served over http(s):
// from disk the browser gives a page no such storage), which the page then
// offers for download as one file: COPIERS workers copy the original into it side by side, each a
// stretch of its own through a handle of its own, and then the written bytes
// go to their places. Saving a file made so costs the browser no more than
// saving the original, where a Blob of tens of thousands of slices costs it
// several times as much.
import { PieceReader, postFiles } from './file-reading.js';
import { Job, Reply, STAGED_FILE_PREFIX } from './messages.js';

const COPIERS = 3;
const COPY_WRITE_LENGTH = 1 << 20;  // writes of 1 MiB were the fastest

// The origin's private file system, if the page has one it can write into
// from its workers.
export async function privateFolder() {
  if (typeof FileSystemFileHandle === 'undefined' || !('createSyncAccessHandle' in FileSystemFileHandle.prototype))
    return null;
  try {
    return await navigator.storage.getDirectory();
  } catch {
    return null;  // opened from disk: not allowed
  }
}

function writeAt(access, bytes, at) {
  if (access.write(bytes, { at }) !== bytes.length)
    throw new Error('the browser\'s storage for this page is full');
}

// One copier's work (in a worker of its own): [start, end) of the original
// into the staged file of that name.
export async function copyStretch({ original, name, start, end }) {
  const folder = await navigator.storage.getDirectory();
  const handle = await folder.getFileHandle(name);
  const access = await handle.createSyncAccessHandle({ mode: 'readwrite-unsafe' });
  try {
    const pieces = new PieceReader(original, original.slice(start, end).stream());
    const buffer = new Uint8Array(COPY_WRITE_LENGTH);
    for (let at = start; at < end;) {
      const length = await pieces.fill(buffer, end - at);
      writeAt(access, buffer.subarray(0, length), at);
      at += length;
      postMessage({ type: Reply.Copied, count: length });
    }
    await pieces.cancel();
  } finally {
    access.close();
  }
  postMessage({ type: Reply.CopyDone });
}

export class StagedFile {
  // A new staged file in folder, holding a copy of the original once this
  // resolves; onCopied(count) learns of every part copied.
  static async create(folder, original, onCopied) {
    const name = `${STAGED_FILE_PREFIX}${Date.now()}-${Math.random().toString(36).slice(2)}`;
    const handle = await folder.getFileHandle(name, { create: true });
    const staged = new StagedFile(folder, name, handle);
    try {
      await staged.copy(original, onCopied);
      staged.access = await handle.createSyncAccessHandle({ mode: 'readwrite-unsafe' });
    } catch (error) {
      await staged.remove();
      throw error;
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

  // Stretches of whole MiBs, one for each copier.
  copy(original, onCopied) {
    const step = Math.ceil(original.size / COPIERS / COPY_WRITE_LENGTH) * COPY_WRITE_LENGTH;
    const jobs = [];
    for (let start = 0; start < original.size; start += step) {
      const copier = new Worker(self.location.href);
      this.copiers.push(copier);
      jobs.push(new Promise((resolve, reject) => {
        copier.onerror = (event) => reject(new Error(event.message || 'a copy of the original failed'));
        copier.onmessage = ({ data }) => {
          if (data.type === Reply.Copied) onCopied(data.count);
          else if (data.type === Reply.CopyDone) resolve();
          else if (data.type === Reply.Error) reject(new Error(data.message));
        };
        postFiles(copier, { job: Job.Copy, original, name: this.name, start, end: Math.min(original.size, start + step) })
          .catch(reject);
      }));
    }
    return Promise.all(jobs).finally(() => this.stopCopiers());
  }

  stopCopiers() {
    for (const copier of this.copiers.splice(0)) copier.terminate();
  }

  async put(at, bytes) {
    writeAt(this.access, bytes, at);
  }

  // The patched file, as a File of the private file system.
  async finish(length) {
    this.access.truncate(length);
    this.access.flush();
    this.access.close();
    this.access = null;
    return this.handle.getFile();
  }

  async remove() {
    this.stopCopiers();
    if (this.access) this.access.close();
    this.access = null;
    await this.folder.removeEntry(this.name).catch(() => {});
  }
}
