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

// Puts slices of the original and staged bytes together into one Blob, in a
// short-lived worker of its own. Every slice is a Blob that costs the browser
// some KiB until it is collected, which in a busy worker is only at its end;
// a worker that makes a batch of them and ends gives that memory back at
// once.
function slicerMain() {
  onmessage = ({ data: { source, parts, bytes } }) => {
    const pieces = [];
    for (let i = 0; i < parts.length; i += 3) {
      const [kind, start, end] = [parts[i], parts[i + 1], parts[i + 2]];
      pieces.push(kind === 0 ? source.slice(start, end) : bytes.subarray(start, end));
    }
    postMessage(new Blob(pieces));
  };
}
const slicerUrl = URL.createObjectURL(new Blob([`'use strict';(${slicerMain})();`], { type: 'text/javascript' }));

function sliceInWorker(source, parts, bytes) {
  const slicer = new Worker(slicerUrl);
  return new Promise((resolve, reject) => {
    slicer.onmessage = ({ data }) => resolve(data);
    slicer.onerror = (event) => reject(new Error(event.message || 'the browser could not put the patched file together'));
    slicer.postMessage({ source, parts, bytes }, [bytes.buffer]);
  }).finally(() => slicer.terminate());
}

// Builds the patched file as a Blob, in order of position: slices of the
// original where nothing was written, zeros in a gap past its end, and the
// written bytes. They go to the slicer (above) in batches, one batch at a
// time, so that the slices of one batch at most are alive; the patched file
// is the Blob of the batches' Blobs.
const SLICES_PER_BATCH = 512;
const BATCH_BYTES = 1 << 20;

class ResultBuilder {
  constructor(original) {
    this.original = original;
    this.position = 0;
    this.batches = [];  // the batches' Blobs, or promises of them, in order
    this.last = Promise.resolve();
    this.zeros = null;
    this.parts = [];  // kind (0: slice of the original, 1: staged bytes), start, end
    this.slices = 0;
    // A full stage ends the batch; waits while the one before is still being
    // made, so that no more than two batches are under way.
    this.stage = new Stage(BATCH_BYTES, (bytes) => {
      const previous = this.last;
      this.flush(bytes);
      return previous;
    });
  }

  // Hands the batch over, with its staged bytes.
  flush(bytes) {
    if (this.parts.length === 0) return;
    const { parts } = this;
    const staged = bytes.slice();  // the stage is used again
    const previous = this.last;
    this.last = previous.then(() => sliceInWorker(this.original, parts, staged));
    this.batches.push(this.last);
    this.parts = [];
    this.slices = 0;
  }

  async flushAndWait() {
    const previous = this.last;
    await this.stage.empty();
    this.flush(new Uint8Array(0));
    await previous;
  }

  async put(at, bytes) {
    if (at > this.position) await this.gapTo(at);
    await this.stage.put(bytes, (start, count) => {
      const last = this.parts.length - 3;
      if (last >= 0 && this.parts[last] === 1 && this.parts[last + 2] === start) {
        this.parts[last + 2] += count;  // right behind the bytes before
      } else {
        this.parts.push(1, start, start + count);
      }
    });
    this.position = at + bytes.length;
  }

  async gapTo(end) {
    const originalEnd = Math.min(end, this.original.size);
    if (this.position < originalEnd) {
      if (this.slices === SLICES_PER_BATCH) await this.flushAndWait();
      this.parts.push(0, this.position, originalEnd);
      this.slices++;
    }
    for (let at = Math.max(this.position, this.original.size); at < end;) {
      await this.stage.empty();
      this.flush(new Uint8Array(0));
      this.zeros ??= new Blob([new Uint8Array(1 << 20)]);
      const count = Math.min(end - at, this.zeros.size);
      this.batches.push(count === this.zeros.size ? this.zeros : this.zeros.slice(0, count));
      at += count;
    }
    this.position = Math.max(this.position, end);
  }

  async finish(length) {
    await this.gapTo(length);
    await this.stage.empty();
    this.flush(new Uint8Array(0));
    return new Blob(await Promise.all(this.batches), { type: 'application/octet-stream' });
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
