// SPDX-License-Identifier: MIT
// The apply worker: checks the whole patch with the core, then has it fill
// the patched file window by window (1 MiB of the result at a time) and hands
// each window's written runs to one of the result's writers. Also tells the
// drop code whether a file starts like a patch. A patch may come compressed
// with gzip (gunzipped-patch.js).
import { cString, loadCore } from './core.js';
import { readChecked, readError } from '../shared/file-reading.js';
import { release } from '../shared/memory.js';
import { MEMORY_RESULT_LIMIT, Reply, Status, Storage, errorText, memoryRefusal, statusName } from '../shared/messages.js';
import { FileWriter, ResultBuilder, storageWay } from './result-writers.js';
import { patchStart, readablePatch } from './gunzipped-patch.js';
import { StagedFile, privateFolder } from '../shared/staged-file.js';

let core = null;
// Resolves the wait of a job that was asked to wait before writing.
let goOn = null;

export function go() {
  goOn?.();
}

// Runs one of the core's applier steps to its end, handing over the patch's
// bytes wherever the core wants them: a patch held in the worker's memory
// (gunzipped-patch.js) copies them there itself.
async function pump(step, patch, onRead) {
  for (;;) {
    const status = step();
    if (status !== Status.NeedBytes) return status;
    const at = core._ap_want();
    if (patch.copyTo) {
      const length = Math.min(core._ap_room(), patch.size - at);
      if (length <= 0) throw readError(patch);
      patch.copyTo(core.HEAPU8.subarray(core._ap_space(), core._ap_space() + length), at);
      core._ap_filled(length);
      if (onRead) onRead(at + length);
      continue;
    }
    const bytes = await readChecked(patch, at, at + Math.min(core._ap_room(), patch.size - at));
    if (bytes.length === 0) throw readError(patch);
    core.HEAPU8.set(bytes, core._ap_space());
    core._ap_filled(bytes.length);
    release(bytes.buffer);
    if (onRead) onRead(at + bytes.length);
  }
}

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
// the handle of the file to patch, writes the records into that file. With
// wait set, nothing is written before the page says go: the page may first
// check the file to patch, or ask the user. With readOnly set the patched
// file is only ever the Blob, for its checksums: nothing is staged. Where
// the browser gives the worker no way to its disk, a patched file longer
// than MEMORY_RESULT_LIMIT is refused before anything is written.
// spillBytes, where given, replaces the Blob's SPILL_BYTES.
// A patch compressed with gzip is decompressed first, in full (see
// gunzipped-patch.js), and what it was decompressed into is removed before
// the job's last word: the page ends the worker once it has that.
export async function apply(job) {
  const readable = await readablePatch(job.patch, (done) => {
    if (done === 0) postMessage({ type: Reply.Decompressing });
    postMessage({ type: Reply.Progress, done, total: job.patch.size });
  });
  let last;
  try {
    last = await applyPatch({ ...job, patch: readable.blob });
  } catch (error) {
    throw await readable.failed(error);
  }
  await readable.remove();
  postMessage(last);
}

// The job itself, on the patch as the core reads it; resolves to the job's
// last message, which says how it ended.
async function applyPatch({ original, patch, handle, wait, readOnly, spillBytes }) {
  core = await loadCore();
  core._ap_begin(patch.size, original.size);
  let status = await pump(() => core._ap_header(), patch);
  if (status !== Status.Done) return { type: Reply.Refused, reason: statusName(status) };
  const description = cString(core, core._ap_description());
  postMessage({ type: Reply.Described, description });

  status = await pump(() => core._ap_check(), patch,
    (done) => postMessage({ type: Reply.Progress, done, total: patch.size * 2 }));
  if (status !== Status.Done) return { type: Reply.Refused, reason: statusName(status) };
  postMessage({ type: Reply.Checked, summary: {
    records: core._ap_record_count(), bytes: core._ap_bytes_written(),
    first: core._ap_first_written(), last: core._ap_last_written(),
    length: core._ap_result_length(), originalLength: original.size,
  } });
  if (wait) await new Promise((resolve) => { goOn = resolve; });

  // The check reads the patch once, building once more; a staged file also
  // costs a copy of the original.
  let total = patch.size * 2, copied = 0, building = false;
  const progress = () => postMessage({ type: Reply.Progress, total,
    done: patch.size + copied + (building ? core._ap_want() : 0) });
  let writable = null, builder = null;
  if (handle) {
    postMessage({ type: Reply.Writing });
    writable = await handle.createWritable();
    builder = new FileWriter(writable, original);
  } else {
    // A file to check only is never staged, nor saved: the browser holds
    // no copy of it in memory to save it.
    const way = await storageWay({ staged: !readOnly });
    const length = core._ap_result_length();
    if (way === Storage.Memory && !readOnly && length > MEMORY_RESULT_LIMIT) throw new Error(memoryRefusal(length));
    if (way === Storage.PrivateFiles) {
      total += original.size;
      builder = await StagedFile.create(await privateFolder(), original, (count) => { copied += count; progress(); });
    } else {
      builder = new ResultBuilder(original, { toDisk: way === Storage.IndexedDB, spillBytes });
    }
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
    let result = await builder.finish(core._ap_result_length());
    // A staged file has no type, and the browser then guesses one from the
    // bytes for the download, with an extension of its own for a name that
    // has none ("disc (patched).txt"): the patched file is said to be bytes.
    if (result && result.type === '') result = new Blob([result], { type: 'application/octet-stream' });
    return { type: Reply.Applied, result, records: core._ap_record_count() };
  } catch (error) {
    if (builder instanceof StagedFile) throw await builder.failed(error);
    if (!writable) throw error;
    await writable.abort().catch(() => {});
    throw new Error(`Cannot write ${handle.name}: ${errorText(error)}. The file was left as it was.`);
  }
}


// Whether file starts like a patch, as the core's header check sees it.
// A compressed file is a patch if its decompressed start is.
export async function sniff({ file }) {
  core = await loadCore();
  // Only the header's bytes are read, however large the file is.
  const head = await patchStart(file, core._ap_header_length());
  core._ap_begin(head.size, 0);
  const status = await pump(() => core._ap_starts_like_patch(), head);
  postMessage({ type: Reply.Sniffed, patch: status === Status.Done });
}

// The description of patch, or the refusal of its header.
// Only the header is read, decompressed where the patch is compressed.
export async function describe({ patch: given }) {
  core = await loadCore();
  const patch = await patchStart(given, core._ap_header_length());
  core._ap_begin(patch.size, 0);
  const status = await pump(() => core._ap_header(), patch);
  if (status !== Status.Done) return postMessage({ type: Reply.Refused, reason: statusName(status) });
  postMessage({ type: Reply.Described, description: cString(core, core._ap_description()) });
}
