// SPDX-License-Identifier: MIT
// Reading files on the page's own thread for the workers, where a worker may
// not read them itself: a worker of a page opened from disk has an origin of
// its own in some browsers, and may read neither a chosen file nor a Blob
// that the page made. The page then gives each worker, for each file, a
// line (a MessagePort) on which the worker asks for bytes, and answers with
// buffers it transfers (shared/file-reading.js has the worker's end). Where the
// workers can read, they read themselves, as fast as ever.
// The page decides once (see readsOnPage in asking-workers.js).
import { countRead, release } from '../shared/memory.js';

// The most bytes of a stream the page reads for one answer.
const PIECE_LENGTH = 1 << 20;

// Reads a stream of a file for a worker, a piece at a time.
class PieceFiller {
  constructor(blob) {
    this.reader = blob.stream().getReader();
    this.left = null;  // what the last piece of the stream did not take
  }

  // The next bytes of the stream, up to PIECE_LENGTH of them, as a buffer
  // of its own and their count; none once the stream is over.
  async next() {
    const piece = new Uint8Array(PIECE_LENGTH);
    let length = 0;
    while (length < PIECE_LENGTH) {
      if (this.left === null) {
        const read = await this.reader.read();
        if (read.done) break;
        this.left = read.value;
      }
      const taken = Math.min(this.left.length, PIECE_LENGTH - length);
      piece.set(this.left.subarray(0, taken), length);
      length += taken;
      if (taken < this.left.length) {
        this.left = this.left.subarray(taken);
      } else {
        // The stream's pieces, copied, are given back at once (shared/memory.js).
        countRead(this.left.byteLength);
        release(this.left.buffer);
        this.left = null;
      }
    }
    return { buffer: piece.buffer, length };
  }

  cancel() {
    if (this.left !== null) release(this.left.buffer);
    this.left = null;
    return this.reader.cancel().catch(() => {});
  }
}

// The page's end of a line for one file: answers every question of the
// worker, each with its id, an error's name and message in place of bytes
// when the browser cannot read the file.
function serve(blob) {
  const { port1, port2 } = new MessageChannel();
  const streams = new Map();  // stream -> PieceFiller
  let opened = 0;
  const answer = async (question) => {
    if (question.fork) {
      const port = serve(blob);
      return [{ port }, [port]];
    }
    if (question.open) {
      streams.set(++opened, new PieceFiller(blob.slice(question.start, question.end)));
      return [{ stream: opened }, []];
    }
    if (question.stream !== undefined) {
      const filler = streams.get(question.stream);
      if (question.cancel) {
        streams.delete(question.stream);
        await filler?.cancel();
        return [{}, []];
      }
      const piece = await filler.next();
      if (piece.length === 0) streams.delete(question.stream);
      return [piece, [piece.buffer]];
    }
    const buffer = await blob.slice(question.start, question.end).arrayBuffer();
    return [{ buffer }, [buffer]];
  };
  port1.onmessage = async ({ data }) => {
    try {
      const [reply, transfer] = await answer(data);
      port1.postMessage({ ...reply, id: data.id }, transfer);
    } catch (error) {
      port1.postMessage({ id: data.id, error: error?.message ?? String(error), name: error?.name });
    }
  };
  return port2;
}

// The message with every file in it made a line to the page, and what it
// transfers besides the transfer given.
export function withLines(message, transfer) {
  const sent = { ...message }, moved = [...transfer];
  for (const [key, value] of Object.entries(message)) {
    if (!(value instanceof Blob)) continue;
    const port = serve(value);
    sent[key] = { readOnPage: true, blob: value, port, name: value.name, offset: 0 };
    moved.push(port);
  }
  return [sent, moved];
}
