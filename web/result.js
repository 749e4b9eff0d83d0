// SPDX-License-Identifier: MIT
// The two ways the apply worker writes the patched file, behind one shape:
// put(at, bytes) with the written bytes for [at, at + bytes.length), in
// increasing order of position, then finish(length).
//
//   ResultBuilder  builds the patched file as a Blob, from slices of the
//                  original and the written bytes, without reading the
//                  original;
//   FileWriter     writes the patched file into the file itself, through a
//                  writable stream of its handle.
'use strict';

// Builds the patched file as a Blob, in order of position: slices of the
// original where nothing was written, zeros in a gap past its end, and the
// written bytes, without reading the original. A Blob of tens of thousands
// of parts is slow to make, so the parts go into Blobs of PARTS_PER_BLOB
// parts, and the patched file is the Blob of those.
const PARTS_PER_BLOB = 1000;

class ResultBuilder {
  constructor(original) {
    this.original = original;
    this.position = 0;
    this.blobs = [];
    this.parts = [];
    this.zeros = null;
  }

  add(part) {
    this.parts.push(part);
    if (this.parts.length === PARTS_PER_BLOB) this.close();
  }

  // The slices put into a Blob leave garbage of some KiB each in the
  // worker, which the collector is asked to take with every Blob made.
  close() {
    if (this.parts.length > 0) this.blobs.push(new Blob(this.parts));
    this.parts = [];
    collectGarbage();
  }

  async put(at, bytes) {
    if (at > this.position) this.gapTo(at);
    this.add(bytes.slice());  // the bytes are the core's, and change
    this.position = at + bytes.length;
  }

  gapTo(end) {
    const originalEnd = Math.min(end, this.original.size);
    if (this.position < originalEnd) this.add(this.original.slice(this.position, originalEnd));
    for (let at = Math.max(this.position, this.original.size); at < end;) {
      this.zeros ??= new Blob([new Uint8Array(1 << 20)]);
      const count = Math.min(end - at, this.zeros.size);
      this.add(count === this.zeros.size ? this.zeros : this.zeros.slice(0, count));
      at += count;
    }
    this.position = Math.max(this.position, end);
  }

  async finish(length) {
    this.gapTo(length);
    this.close();
    return new Blob(this.blobs, { type: 'application/octet-stream' });
  }
}

// Writes the patched file into the file itself, through a writable stream
// of its handle: the browser writes into a copy that it keeps beside the
// file and puts it in the file's place when the stream closes, or throws it
// away when the job fails. The whole file is written, the original's bytes
// read as one stream with the written bytes in their places, in large
// writes: every write costs the browser about as much as writing 100 KiB,
// so a write per record would cost far more than the file's bytes, and
// asking the browser to start the copy from the file's contents costs as
// much as writing them all.
const WRITE_LENGTH = 4 << 20;

class FileWriter {
  constructor(writable, original) {
    this.writable = writable;
    this.original = original;
    this.pieces = new PieceReader(original, original.stream());
    this.read = 0;      // bytes of the original taken from the stream
    this.position = 0;  // bytes of the result staged or written
    this.stage = new Stage(WRITE_LENGTH, (bytes) => writable.write(bytes));
    this.zeros = new Uint8Array(64 << 10);
  }

  // Takes the next count bytes of the original, or zeros past its end, and
  // adds them to the result unless skip is set.
  async takeOriginal(count, skip) {
    while (count > 0) {
      let bytes;
      if (this.read >= this.original.size) {
        bytes = this.zeros.subarray(0, Math.min(count, this.zeros.length));
      } else {
        bytes = await this.pieces.next(count);
        this.read += bytes.length;
      }
      if (!skip) await this.stage.put(bytes);
      count -= bytes.length;
    }
  }

  async put(at, bytes) {
    await this.takeOriginal(at - this.position, false);
    await this.stage.put(bytes);
    await this.takeOriginal(bytes.length, true);
    this.position = at + bytes.length;
  }

  async finish(length) {
    await this.takeOriginal(length - this.position, false);
    this.position = length;
    await this.stage.empty();
    await this.pieces.cancel();
    await this.writable.close();
  }
}

// Writes the patched file into a new file of the origin's private file
// system (only where the page is served over http(s): from disk the browser
// gives a page no such storage), which the page then offers for download as
// one file: COPIERS workers copy the original into it side by side, each a
// stretch of its own through a handle of its own, and then the written bytes
// go to their places. Saving a file made so costs the browser no more than
// saving the original, where a Blob of tens of thousands of slices costs it
// several times as much.
const COPIERS = 3;
const COPY_WRITE_LENGTH = 1 << 20;  // writes of 1 MiB were the fastest

// The origin's private file system, if the page has one it can write into
// from its workers.
async function privateFolder() {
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
async function copyStretch({ original, name, start, end }) {
  const folder = await navigator.storage.getDirectory();
  const handle = await folder.getFileHandle(name);
  const access = await handle.createSyncAccessHandle({ mode: 'readwrite-unsafe' });
  try {
    const pieces = new PieceReader(original, original.slice(start, end).stream());
    const buffer = new Uint8Array(COPY_WRITE_LENGTH);
    for (let at = start; at < end;) {
      let length = 0;
      while (length < buffer.length && at + length < end) {
        const bytes = await pieces.next(Math.min(buffer.length - length, end - at - length));
        buffer.set(bytes, length);
        length += bytes.length;
      }
      writeAt(access, buffer.subarray(0, length), at);
      at += length;
      postMessage({ type: 'copied', count: length });
    }
    await pieces.cancel();
  } finally {
    access.close();
  }
  postMessage({ type: 'copy-done' });
}

class StagedFile {
  // A new staged file in folder, holding a copy of the original once this
  // resolves; onCopied(count) learns of every part copied.
  static async create(folder, original, onCopied) {
    const name = `${STAGING_PREFIX}${Date.now()}-${Math.random().toString(36).slice(2)}`;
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
          if (data.type === 'copied') onCopied(data.count);
          else if (data.type === 'copy-done') resolve();
          else if (data.type === 'error') reject(new Error(data.message));
        };
        copier.postMessage({ job: 'copy', original, name: this.name, start, end: Math.min(original.size, start + step) });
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
