// SPDX-License-Identifier: MIT
// Reading the chosen files in the workers: a slice at a time, or a stream
// taken apart in pieces of any length, with the memory of what was read
// given back once it is used. Where a worker may not read a file itself (a
// page opened from disk, in some browsers), the page reads it on its own
// thread and hands the bytes over (page/reading-for-workers.js): the worker
// gets a PageFile, which reads like any Blob, so the jobs do not care which.
import { countRead, release } from './memory.js';

export function readError(file, error) {
  const failure = new Error(`Cannot read ${file.name}: the browser could not read it ` +
    '(was it changed, moved or deleted after it was chosen?)');
  failure.cause = error;
  return failure;
}

// The bytes [start, end) of file.
export async function readChecked(file, start, end) {
  try {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  } catch (error) {
    throw readError(file, error);
  }
}

// Takes a file's stream apart in pieces of any length, giving the memory of
// every piece of the stream back once all of it is taken.
export class PieceReader {
  constructor(file, stream = file.stream()) {
    this.file = file;
    this.reader = stream.getReader();
    this.piece = null;  // the piece of the stream being taken apart
    this.used = 0;      // how much of it is taken
  }

  // The next bytes of the stream, at most count of them (at least one): a
  // view that stays valid until the next call.
  async next(count) {
    if (this.piece !== null && this.used === this.piece.length) {
      release(this.piece.buffer);
      this.piece = null;
    }
    if (this.piece === null) {
      let next;
      try {
        next = await this.reader.read();
      } catch (error) {
        throw readError(this.file, error);
      }
      if (next.done) throw readError(this.file);
      this.piece = next.value;
      this.used = 0;
      countRead(this.piece.length);
    }
    const taken = Math.min(count, this.piece.length - this.used);
    this.used += taken;
    return this.piece.subarray(this.used - taken, this.used);
  }

  // Fills view from the stream, up to its length or until count bytes are
  // taken; returns how many it put there.
  async fill(view, count = view.length) {
    let length = 0;
    while (length < view.length && length < count) {
      const bytes = await this.next(Math.min(view.length, count) - length);
      view.set(bytes, length);
      length += bytes.length;
    }
    return length;
  }

  // Ends the stream and gives its last piece back. A stream read to its
  // last byte but not ended keeps the browser's buffers for it.
  async cancel() {
    if (this.piece !== null) release(this.piece.buffer);
    this.piece = null;
    await this.reader.cancel().catch(() => {});
  }
}

// The worker's end of the line to the page that reads one file for it: asks
// and matches the answers, which carry the id of their question.
class Line {
  constructor(port) {
    this.port = port;
    this.asked = 0;
    this.waiting = new Map();  // id -> { resolve, reject }
    port.onmessage = ({ data }) => {
      const call = this.waiting.get(data.id);
      this.waiting.delete(data.id);
      if (data.error === undefined) call.resolve(data);
      else call.reject(Object.assign(new Error(data.error), { name: data.name }));
    };
  }

  ask(question) {
    const id = ++this.asked;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.port.postMessage({ ...question, id });
    });
  }
}

// How many pieces of a stream the page may have read ahead of the worker
// (of up to 1 MiB each, see page/reading-for-workers.js): the memory of a
// stream stays that, whatever the file's length.
const PIECES_AHEAD = 2;

// A file that the page reads for the worker: a Blob of the same bytes
// (which the worker may slice and put into other Blobs, as of any file, and
// send back to the page), whose bytes come through the line, from the page.
export class PageFile extends Blob {
  // blob is the file's bytes from offset on, as the page sent them.
  constructor(blob, line, name, offset = 0) {
    super([blob]);
    this.line = line;
    this.name = name;
    this.offset = offset;
  }

  slice(start = 0, end = this.size) {
    const at = (value) => (value < 0 ? Math.max(this.size + value, 0) : Math.min(value, this.size));
    const [from, to] = [at(start), Math.max(at(start), at(end))];
    return new PageFile(super.slice(from, to), this.line, this.name, this.offset + from);
  }

  async arrayBuffer() {
    const { buffer } = await this.line.ask({ start: this.offset, end: this.offset + this.size });
    return buffer;
  }

  stream() {
    const { line, offset, size } = this;
    let stream = 0;
    return new ReadableStream({
      start: async () => { ({ stream } = await line.ask({ open: true, start: offset, end: offset + size })); },
      pull: async (controller) => {
        const { buffer, length } = await line.ask({ stream });
        if (length > 0) controller.enqueue(new Uint8Array(buffer, 0, length));
        else controller.close();
      },
      cancel: () => line.ask({ stream, cancel: true }),
    }, { highWaterMark: PIECES_AHEAD });
  }

  // What carries this file to another worker: a line of its own to the page.
  async forwarded() {
    const { port } = await this.line.ask({ fork: true });
    return [{ readOnPage: true, blob: this, port, name: this.name, offset: this.offset }, [port]];
  }
}

// The message as the job takes it: every file that the page reads for the
// worker made a PageFile.
export function openFiles(message) {
  const opened = { ...message };
  for (const [key, value] of Object.entries(message)) {
    if (value?.readOnPage === true)
      opened[key] = new PageFile(value.blob, new Line(value.port), value.name, value.offset);
  }
  return opened;
}

// Sends the message to another worker, every PageFile in it with a line of
// its own to the page.
export async function postFiles(worker, message) {
  const sent = { ...message }, transfer = [];
  for (const [key, value] of Object.entries(message)) {
    if (!(value instanceof PageFile)) continue;
    const [carried, ports] = await value.forwarded();
    sent[key] = carried;
    transfer.push(...ports);
  }
  worker.postMessage(sent, transfer);
}
