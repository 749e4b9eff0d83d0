// SPDX-License-Identifier: MIT
// The page's worker: runs the core (core.js, which stands before this file in
// the worker's source, with hash-wasm, stage.js, sums.js and result.js) on
// file bytes, away from the page, so that the page stays responsive. It
// takes one kind of job per worker:
//
//   scan    make a patch's records for the stretches of two files that the
//           page hands out (several of these workers read side by side);
//   apply   check a patch and build the patched file, or write the records
//           into the file to patch itself;
//   sum     one of the three checksums of a file (sums.js);
//   copy    copy a stretch of the original into the staged patched file
//           (result.js; started by the apply worker).
//
// It reads files a few MiB at a time and gives the memory of what it read
// back at once after use (see release), so that its memory stays the same
// whatever the size of the files.
'use strict';

// The core is made only in the workers whose jobs use it: a worker that
// computes checksums or copies a file spares its memory.
let core = null, coreReady = null;
// The core's statuses by name (Status.Done, Status.NeedBytes...), and their
// names by value.
let Status = null, statusName = null;
let scanFiles = null;

// The C string at address in the core's memory.
function cString(address) {
  const text = core.HEAPU8.subarray(address);
  return new TextDecoder().decode(text.subarray(0, text.indexOf(0)));
}

// Transferring a buffer into a message that nobody receives frees its memory
// now; left to the garbage collector, read slices would pile up by the
// hundred MiB before they went.
const sink = new MessageChannel();
sink.port2.close();
function release(buffer) {
  sink.port1.postMessage(null, [buffer]);
}

// The browser leaves a few KiB of its own for every piece of a stream it
// hands over (some 64 KiB each), which only a full garbage collection frees,
// and a worker's heap stays too small for one to come by itself: reading
// 2 GiB would leave some 50 MiB behind, at the end of the read as much as
// the rest of the page uses. A large buffer that is never written costs no
// memory (its pages are never touched), but it counts towards what the
// collector weighs, so asking for one after every few tens of MiB read has
// the collector run then, which keeps a read at a few MiB.
const COLLECT_AFTER = 32 << 20;
const COLLECT_NUDGE = 64 << 20;
let readSinceCollect = 0, nudge = null;
function countRead(length) {
  readSinceCollect += length;
  if (readSinceCollect >= COLLECT_AFTER) collectGarbage();
}

function collectGarbage() {
  readSinceCollect = 0;
  try {
    nudge = new ArrayBuffer(COLLECT_NUDGE);
  } catch {
    // A device short of address space may refuse it: the collector then
    // runs when it would have anyway.
  }
  nudge = null;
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
// every piece of the stream back once all of it is taken.
class PieceReader {
  constructor(file, stream) {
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

  // Ends the stream and gives its last piece back. A stream read to its
  // last byte but not ended keeps the browser's buffers for it.
  async cancel() {
    if (this.piece !== null) release(this.piece.buffer);
    this.piece = null;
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
      const bytes = await this.pieces.next(count);
      core.HEAPU8.set(bytes, address);
      address += bytes.length;
      count -= bytes.length;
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
    if (at + count === base + length) await Promise.all([original.pieces.cancel(), modified.pieces.cancel()]);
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
  postMessage({ type: 'started', verdict: statusName[verdict], header, chunkLength: core._mk_chunk_length() }, [header]);
}

// --- applying ---------------------------------------------------------------

// Runs one of the core's applier steps to its end, handing over the patch's
// bytes wherever the core wants them.
async function pump(step, patch, onRead) {
  for (;;) {
    const status = step();
    if (status !== Status.NeedBytes) return status;
    const at = core._ap_want();
    const bytes = await readChecked(patch, at, at + Math.min(core._ap_room(), patch.size - at));
    if (bytes.length === 0) throw readError(patch);
    core.HEAPU8.set(bytes, core._ap_space());
    core._ap_filled(bytes.length);
    release(bytes.buffer);
    if (onRead) onRead(at + bytes.length);
  }
}

// Written runs closer together than this are joined, with the original's
// bytes between them: a slice of the original costs the browser about a
// quarter of a millisecond and 10 KiB of its memory until the job is over,
// more than reading and keeping a few KiB, and a patch that changes every
// other byte would otherwise make a slice of every byte.
const JOIN_GAP = 8192;
ResultBuilder.prototype.joinGap = JOIN_GAP;
FileWriter.prototype.joinGap = 0;  // it reads the whole original anyway

// The written runs of the core's window, as groups [start, end, runs] of
// runs closer together than joinGap, positions within the window.
function windowGroups(joinGap) {
  const groups = [];
  for (let start = core._ap_next_run(); start >= 0; start = core._ap_next_run()) {
    const run = [start, start + core._ap_run_length()];
    const last = groups[groups.length - 1];
    if (last && start - last[1] < joinGap) {
      last[1] = run[1];
      last[2].push(run);
    } else {
      groups.push([run[0], run[1], [run]]);
    }
  }
  return groups;
}

// How many windows may wait for their reads of the original at a time, and
// how many bytes (read or written) may wait with them. A read is a round trip
// to the browser of a millisecond or so: waiting for each window's read in
// turn had the worker wait nearly two of the nine seconds it took to build a
// 2 GiB file from 20,000 runs.
const WINDOWS_AHEAD = 16;
const BYTES_AHEAD = 4 << 20;

// Hands the written runs of each window to the builder, in order. The
// original's bytes between close runs are read once for the window; the
// windows after one that reads wait, with copies of their runs, so that the
// reads of several windows are under way at once.
class WindowQueue {
  constructor(builder, original) {
    this.builder = builder;
    this.original = original;
    this.waiting = [];  // { windowStart, groups, between, betweenStart, bytes }
    this.bytes = 0;     // bytes read and written in this.waiting
  }

  // Takes the runs of the core's window, at windowStart in the file.
  async add(windowStart) {
    const data = core._ap_window_data();
    const groups = windowGroups(this.builder.joinGap);
    const joined = groups.filter((group) => group[2].length > 1);
    if (joined.length === 0 && this.waiting.length === 0) {
      for (const [start, end] of groups) await this.builder.put(windowStart + start, core.HEAPU8.subarray(data + start, data + end));
      return;
    }
    let between = null, betweenStart = 0, bytes = 0;
    if (joined.length > 0) {
      betweenStart = joined[0][0];
      const betweenEnd = joined[joined.length - 1][1];
      between = readChecked(this.original, windowStart + betweenStart, windowStart + betweenEnd);
      between.catch(() => {});  // a failure is reported where the read is awaited
      bytes += betweenEnd - betweenStart;
    }
    for (const [, , runs] of groups) {
      for (const run of runs) {
        run.push(core.HEAPU8.slice(data + run[0], data + run[1]));  // the core's window changes
        bytes += run[1] - run[0];
      }
    }
    this.waiting.push({ windowStart, groups, between, betweenStart, bytes });
    this.bytes += bytes;
    while (this.waiting.length > WINDOWS_AHEAD || this.bytes > BYTES_AHEAD) await this.putFirst();
  }

  // Hands over the windows still waiting.
  async flush() {
    while (this.waiting.length > 0) await this.putFirst();
  }

  async putFirst() {
    const { windowStart, groups, between, betweenStart, bytes } = this.waiting.shift();
    this.bytes -= bytes;
    const read = between === null ? null : await between;
    for (const [start, end, runs] of groups) {
      if (runs.length === 1) {
        await this.builder.put(windowStart + start, runs[0][2]);
        continue;
      }
      // Past the original's end the bytes between runs are zeros.
      const joined = new Uint8Array(end - start);
      joined.set(read.subarray(start - betweenStart, Math.min(end - betweenStart, read.length)));
      for (const [from, , runBytes] of runs) joined.set(runBytes, from - start);
      await this.builder.put(windowStart + start, joined);
    }
    if (read !== null) release(read.buffer);
  }
}

// Checks the whole patch, then builds the patched file as a Blob, or, given
// the handle of the file to patch, writes the records into that file.
async function apply({ original, patch, handle }) {
  core._ap_begin(patch.size, original.size);
  let status = await pump(() => core._ap_header(), patch);
  if (status !== Status.Done) return postMessage({ type: 'refused', reason: statusName[status] });
  const description = cString(core._ap_description());
  postMessage({ type: 'described', description });

  status = await pump(() => core._ap_check(), patch,
    (done) => postMessage({ type: 'progress', done, total: patch.size * 2 }));
  if (status !== Status.Done) return postMessage({ type: 'refused', reason: statusName[status] });
  postMessage({ type: 'checked', summary: {
    records: core._ap_record_count(), bytes: core._ap_bytes_written(),
    first: core._ap_first_written(), last: core._ap_last_written(),
    length: core._ap_result_length(), originalLength: original.size,
  } });

  // The check reads the patch once, building once more; a staged file also
  // costs a copy of the original.
  let total = patch.size * 2, copied = 0, building = false;
  const progress = () => postMessage({ type: 'progress', total,
    done: patch.size + copied + (building ? core._ap_want() : 0) });
  let writable = null, builder = null;
  if (handle) {
    postMessage({ type: 'writing' });
    writable = await handle.createWritable();
    builder = new FileWriter(writable, original);
  } else {
    const folder = await privateFolder();
    if (folder !== null) {
      total += original.size;
      builder = await StagedFile.create(folder, original, (count) => { copied += count; progress(); })
        .catch(() => null);
      if (builder === null) total -= original.size;  // the storage refused: as from disk
    }
    builder ??= new ResultBuilder(original);
  }
  try {
    const windowLength = core._ap_window_length();
    const windows = new WindowQueue(builder, original);
    building = true;
    for (let window = core._ap_next_window(0); window >= 0; window = core._ap_next_window(window + 1)) {
      core._ap_window(window);
      await pump(() => core._ap_fill_window(), patch);
      await windows.add(window * windowLength);
      progress();
    }
    await windows.flush();
    const result = await builder.finish(core._ap_result_length());
    postMessage({ type: 'applied', result, records: core._ap_record_count() });
  } catch (error) {
    if (builder instanceof StagedFile) await builder.remove();
    if (!writable) throw error;
    await writable.abort().catch(() => {});
    throw new Error(`Cannot write ${handle.name}: ${error.message}. The file was left as it was.`);
  }
}

onmessage = async ({ data }) => {
  try {
    if (core === null && !['sum', 'copy'].includes(data.job)) {
      core = await (coreReady ??= createCore());
      const pairs = cString(core._core_statuses()).trim().split(' ').map((word) => word.split('='));
      Status = Object.fromEntries(pairs.map(([name, value]) => [name, Number(value)]));
      statusName = Object.fromEntries(pairs.map(([name, value]) => [value, name]));
    }
    if (data.job === 'start-making') startMaking(data);
    else if (data.job === 'scan') await scanStretch(data);
    else if (data.job === 'apply') await apply(data);
    else if (data.job === 'sum') await sum(data);
    else if (data.job === 'copy') await copyStretch(data);
  } catch (error) {
    postMessage({ type: 'error', message: error && error.message ? error.message : String(error) });
  }
};
