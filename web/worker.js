// The page's worker: runs the core (core.js, which stands before this file in
// the worker's source) on file bytes, away from the page, so that the page
// stays responsive. It takes one kind of job per worker:
//
//   scan    make a patch's records for the stretches of two files that the
//           page hands out (several of these workers read side by side);
//   apply   check a patch and build the patched file, or write the records
//           into the file to patch itself.
//
// It reads files a few MiB at a time and gives the memory of what it read
// back at once after use (see release), so that its memory stays the same
// whatever the size of the files.
'use strict';

const NEED_BYTES = 1;
const coreReady = createCore();
let core = null;
let scanFiles = null;

// Transferring a buffer into a message that nobody receives frees its memory
// now; left to the garbage collector, read slices would pile up by the
// hundred MiB before they went.
const sink = new MessageChannel();
sink.port2.close();
function release(buffer) {
  sink.port1.postMessage(null, [buffer]);
}

function readError(file, error) {
  const failure = new Error(`Cannot read ${file.name}: the browser could not read it ` +
    '(was it changed, moved or deleted after it was chosen?)');
  failure.cause = error;
  return failure;
}

async function readChecked(file, start, end) {
  try {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  } catch (error) {
    throw readError(file, error);
  }
}

// Takes a file's stream apart in pieces of any length, giving the memory of
// every piece back once all of it is taken.
class PieceReader {
  constructor(file, stream) {
    this.file = file;
    this.reader = stream.getReader();
    this.piece = null;  // the piece of the stream being taken apart
    this.used = 0;      // how much of it is taken
  }

  // Copies up to count of the next bytes to target at index (or only passes
  // over them when target is null); returns how many it took.
  async take(count, target, index) {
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
    }
    const taken = Math.min(count, this.piece.length - this.used);
    if (target !== null) target.set(this.piece.subarray(this.used, this.used + taken), index);
    this.used += taken;
    if (this.used === this.piece.length) {
      release(this.piece.buffer);
      this.piece = null;
    }
    return taken;
  }

  async cancel() {
    await this.reader.cancel().catch(() => {});
  }
}

// --- making -----------------------------------------------------------------

// Reads a stretch of a file as one stream, into the core's memory (see
// STRETCH in page.js for why a stream).
class StretchReader {
  constructor(file, start, end) {
    this.pieces = new PieceReader(file, file.slice(start, end).stream());
  }

  // Puts the next count bytes at address in the core's memory.
  async readInto(address, count) {
    while (count > 0) {
      const taken = await this.pieces.take(count, core.HEAPU8, address);
      address += taken;
      count -= taken;
    }
  }
}

// Compares the stretch [base, base + length) of both files, a chunk at a
// time, and sends every chunk's records back, numbered from the file's start.
async function scanStretch({ base, length }) {
  const chunkLength = core._mk_chunk_length();
  const original = new StretchReader(scanFiles.original, base, base + length);
  const modified = new StretchReader(scanFiles.modified, base, base + length);
  for (let at = base; at < base + length; at += chunkLength) {
    const count = Math.min(chunkLength, base + length - at);
    await Promise.all([original.readInto(core._mk_original(), count), modified.readInto(core._mk_modified(), count)]);
    const used = core._mk_scan(count, at);
    const records = core.HEAPU8.slice(core._mk_out(), core._mk_out() + used).buffer;
    postMessage({ type: 'chunk', chunk: at / chunkLength, last: at + count === base + length, records }, [records]);
  }
}

// The header and the core's verdict on the two lengths, before any scan.
function startMaking({ original, modified, title }) {
  scanFiles = { original, modified };
  const verdict = core._mk_check_lengths(original.size, modified.size);
  // The core takes the title as a C string, of which the header keeps far
  // fewer bytes than are passed here.
  const titleBytes = new TextEncoder().encode(title).subarray(0, 1024);
  const at = core._mk_original();
  core.HEAPU8.set(titleBytes, at);
  core.HEAPU8[at + titleBytes.length] = 0;
  const used = core._mk_header(at);
  const header = core.HEAPU8.slice(core._mk_out(), core._mk_out() + used).buffer;
  postMessage({ type: 'started', verdict, header, chunkLength: core._mk_chunk_length() }, [header]);
}

// --- applying ---------------------------------------------------------------

// Runs one of the core's applier steps to its end, handing over the patch's
// bytes wherever the core wants them.
async function pump(step, patch, onRead) {
  for (;;) {
    const status = step();
    if (status !== NEED_BYTES) return status;
    const at = core._ap_want();
    const bytes = await readChecked(patch, at, at + Math.min(core._ap_room(), patch.size - at));
    if (bytes.length === 0) throw readError(patch);
    core.HEAPU8.set(bytes, core._ap_space());
    core._ap_filled(bytes.length);
    release(bytes.buffer);
    if (onRead) onRead(at + bytes.length);
  }
}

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
    this.stage = new Uint8Array(BATCH_BYTES);
    this.startBatch();
  }

  startBatch() {
    this.parts = [];  // kind (0: slice of the original, 1: staged bytes), start, end
    this.slices = 0;
    this.staged = 0;
  }

  flush() {
    if (this.parts.length === 0) return;
    const { parts } = this;
    const bytes = this.stage.slice(0, this.staged);  // the stage is used again
    const previous = this.last;
    this.last = previous.then(() => sliceInWorker(this.original, parts, bytes));
    this.batches.push(this.last);
    this.startBatch();
  }

  // The bytes for [at, at + bytes.length); calls come in increasing order.
  async put(at, bytes) {
    if (at > this.position) await this.gapTo(at);
    for (let from = 0; from < bytes.length;) {
      if (this.staged === this.stage.length) await this.flushAndWait();
      const count = Math.min(bytes.length - from, this.stage.length - this.staged);
      this.stage.set(bytes.subarray(from, from + count), this.staged);
      const last = this.parts.length - 3;
      if (last >= 0 && this.parts[last] === 1 && this.parts[last + 2] === this.staged) {
        this.parts[last + 2] += count;  // right behind the bytes before
      } else {
        this.parts.push(1, this.staged, this.staged + count);
      }
      this.staged += count;
      from += count;
    }
    this.position = at + bytes.length;
  }

  // Hands the batch over; waits while the one before is still being made,
  // so that no more than two batches are under way.
  async flushAndWait() {
    const previous = this.last;
    this.flush();
    await previous;
  }

  async gapTo(end) {
    const originalEnd = Math.min(end, this.original.size);
    if (this.position < originalEnd) {
      if (this.slices === SLICES_PER_BATCH) await this.flushAndWait();
      this.parts.push(0, this.position, originalEnd);
      this.slices++;
    }
    for (let at = Math.max(this.position, this.original.size); at < end;) {
      this.flush();
      this.zeros ??= new Blob([new Uint8Array(1 << 20)]);
      const count = Math.min(end - at, this.zeros.size);
      this.batches.push(count === this.zeros.size ? this.zeros : this.zeros.slice(0, count));
      at += count;
    }
    this.position = Math.max(this.position, end);
  }

  async finish(length) {
    await this.gapTo(length);
    this.flush();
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
    this.position = 0;  // bytes of the result put into the buffer or written
    this.buffer = new Uint8Array(WRITE_LENGTH);
    this.filled = 0;
  }

  async flush() {
    if (this.filled === 0) return;
    await this.writable.write(this.buffer.subarray(0, this.filled));
    this.filled = 0;
  }

  // Takes the next count bytes of the original, or zeros past its end, and
  // adds them to the result unless skip is set.
  async takeOriginal(count, skip) {
    while (count > 0) {
      if (this.filled === this.buffer.length) await this.flush();
      const room = skip ? count : Math.min(count, this.buffer.length - this.filled);
      let taken;
      if (this.read >= this.original.size) {
        taken = room;
        if (!skip) this.buffer.fill(0, this.filled, this.filled + taken);
      } else {
        taken = await this.pieces.take(room, skip ? null : this.buffer, this.filled);
        this.read += taken;
      }
      if (!skip) this.filled += taken;
      count -= taken;
    }
  }

  // The bytes for [at, at + bytes.length); calls come in increasing order.
  async put(at, bytes) {
    await this.takeOriginal(at - this.position, false);
    for (let from = 0; from < bytes.length;) {
      if (this.filled === this.buffer.length) await this.flush();
      const count = Math.min(bytes.length - from, this.buffer.length - this.filled);
      this.buffer.set(bytes.subarray(from, from + count), this.filled);
      this.filled += count;
      from += count;
    }
    await this.takeOriginal(bytes.length, true);
    this.position = at + bytes.length;
  }

  async finish(length) {
    await this.takeOriginal(length - this.position, false);
    this.position = length;
    await this.flush();
    await this.pieces.cancel();
    await this.writable.close();
  }
}

// Written runs closer together than this are joined, with the original's
// bytes between them: a slice of the original costs the browser about a
// quarter of a millisecond and 10 KiB of its memory until the job is over,
// more than reading and keeping a few KiB, and a patch that changes every
// other byte would otherwise make a slice of every byte.
const JOIN_GAP = 8192;

// Hands the written runs of the window at windowStart to the builder. The
// original's bytes between close runs are read once for the window.
async function putWindow(builder, original, windowStart) {
  const data = core._ap_window_data();
  const groups = [];  // [start, end, runs] within the window
  for (let start = core._ap_next_run(); start >= 0; start = core._ap_next_run()) {
    const run = [start, start + core._ap_run_length()];
    const last = groups[groups.length - 1];
    if (last && start - last[1] < JOIN_GAP) {
      last[1] = run[1];
      last[2].push(run);
    } else {
      groups.push([run[0], run[1], [run]]);
    }
  }
  const joined = groups.filter((group) => group[2].length > 1);
  let between = null, betweenStart = 0;
  if (joined.length > 0) {
    // Past the original's end the bytes between runs are zeros.
    betweenStart = joined[0][0];
    const end = joined[joined.length - 1][1];
    const bytes = await readChecked(original, windowStart + betweenStart, windowStart + end);
    between = new Uint8Array(end - betweenStart);
    between.set(bytes);
    release(bytes.buffer);
  }
  for (const [start, end, runs] of groups) {
    if (runs.length === 1) {
      await builder.put(windowStart + start, core.HEAPU8.subarray(data + start, data + end));
      continue;
    }
    const bytes = between.subarray(start - betweenStart, end - betweenStart);
    for (const [from, to] of runs) bytes.set(core.HEAPU8.subarray(data + from, data + to), from - start);
    await builder.put(windowStart + start, bytes);
  }
}

const REFUSALS = {
  [-1]: 'not-a-patch',
  [-2]: 'unknown-method',
  [-3]: 'negative-offset',
  [-4]: 'damaged',
};

// Checks the whole patch, then builds the patched file as a Blob, or, given
// the handle of the file to patch, writes the records into that file.
async function apply({ original, patch, handle }) {
  core._ap_begin(patch.size, original.size);
  let status = await pump(() => core._ap_header(), patch);
  if (status !== 0) return postMessage({ type: 'refused', reason: REFUSALS[status] });
  const text = core.HEAPU8.subarray(core._ap_description());
  const description = new TextDecoder().decode(text.subarray(0, text.indexOf(0)));
  postMessage({ type: 'described', description });

  // The check reads the whole patch; building reads it once more.
  const total = patch.size * 2;
  status = await pump(() => core._ap_check(), patch,
    (done) => postMessage({ type: 'progress', done, total }));
  if (status !== 0) return postMessage({ type: 'refused', reason: REFUSALS[status] });

  let writable = null;
  if (handle) {
    postMessage({ type: 'writing' });
    writable = await handle.createWritable();
  }
  const builder = writable ? new FileWriter(writable, original) : new ResultBuilder(original);
  try {
    const windowLength = core._ap_window_length();
    for (let window = core._ap_next_window(0); window >= 0; window = core._ap_next_window(window + 1)) {
      core._ap_window(window);
      await pump(() => core._ap_fill_window(), patch);
      await putWindow(builder, original, window * windowLength);
      postMessage({ type: 'progress', done: patch.size + core._ap_want(), total });
    }
    const result = await builder.finish(core._ap_result_length());
    postMessage({ type: 'applied', result, records: core._ap_record_count() });
  } catch (error) {
    if (!writable) throw error;
    await writable.abort().catch(() => {});
    throw new Error(`Cannot write ${handle.name}: ${error.message}. The file was left as it was.`);
  }
}

onmessage = async ({ data }) => {
  try {
    core ??= await coreReady;
    if (data.job === 'start-making') startMaking(data);
    else if (data.job === 'scan') await scanStretch(data);
    else if (data.job === 'apply') await apply(data);
  } catch (error) {
    postMessage({ type: 'error', message: error && error.message ? error.message : String(error) });
  }
};
