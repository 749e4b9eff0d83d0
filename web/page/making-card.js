// SPDX-License-Identifier: MIT
// The make card: compares the two files in several workers side by side
// (worker/making-job.js), joins their records behind the header in order, and
// offers the patch for download, compressed with gzip where asked.
import { runJob, sumsOf } from './job-runner.js';
import { keepMadePatch } from './made-patch.js';
import { release } from '../shared/memory.js';
import { Job, Reply } from '../shared/messages.js';
import { $, Refusal, bytes, chosenFile, download, setProgress, setStatus } from './ui.js';
import { gzipStream } from '../shared/gzip.js';
import { newWorker, postJob } from './asking-workers.js';
import { WriteBuffer } from '../shared/write-buffer.js';

// How many workers read and scan side by side, and how many chunks (of about
// 1 MiB) each takes at a time. One thread of the page reads files at well
// under 1 GB/s; two read about half as fast again, three about twice as fast
// as one, but each costs some 15 MiB, mostly the browser's buffers for its
// two streams, and three would take the page past 64 MiB while it works.
// A worker reads its stretch as one stream of each file: reading slice by
// slice would leave a slice per chunk for the garbage collector, each holding
// some KiB of the browser's memory until it runs.
const LANES = 2;
const STRETCH = 64;
// How many stretches beyond the first one not yet joined may go out, so that
// the records waiting for their turn stay few.
const AHEAD = LANES * 2;

// Collects the patch's bytes into Blobs a few MiB at a time.
class BlobCollector {
  constructor() {
    this.blobs = [];
    this.size = 0;
    // A Blob copies its bytes, so the buffer can be used again.
    this.buffer = new WriteBuffer(4 << 20, (bytes) => { this.blobs.push(new Blob([bytes])); });
  }

  async put(bytes) {
    this.size += bytes.length;
    await this.buffer.put(bytes);
  }

  async finish() {
    await this.buffer.empty();
    return new Blob(this.blobs, { type: 'application/octet-stream' });
  }
}

function lengthRefusal(verdict, original, modified) {
  if (verdict === 'OriginalTooLong' || verdict === 'ModifiedTooLong') {
    const file = verdict === 'OriginalTooLong' ? original : modified;
    return `${file.name} is longer than 2 GiB (2,147,483,648 bytes), the most a patch can describe.`;
  }
  if (verdict === 'ModifiedShorter') {
    return `${modified.name} is shorter than ${original.name} (${bytes(modified.size)} and ${bytes(original.size)}): ` +
      'a patch can make a file longer, but cannot shorten it.';
  }
  return `The two files have different lengths (${bytes(original.size)} and ${bytes(modified.size)}): ` +
    'a patch describes changes to a file, not a file that grew or shrank.';
}

// Compares the two files in chunks, handed out to several workers, and
// joins their records, in order, behind the header. The chunks cover the
// modified file: where it may be longer (grow), those past the original's
// end hold the records of its every byte there.
function buildPatch(original, modified, title, grow, onAccepted) {
  const workers = Array.from({ length: LANES }, () => newWorker());
  return new Promise((resolve, reject) => {
    const patch = new BlobCollector();
    const waiting = new Map();  // records of chunks that came before their turn
    const busy = workers.map(() => false);
    let headerLength = 0, chunkLength = 0, chunks = 0, sent = 0, joined = 0;

    const sendMore = () => {
      workers.forEach((worker, lane) => {
        if (busy[lane] || sent >= chunks || sent >= joined + AHEAD * STRETCH) return;
        const base = sent * chunkLength;
        const length = Math.min(STRETCH * chunkLength, modified.size - base);
        worker.postMessage({ job: Job.Scan, base, length });
        busy[lane] = true;
        sent += Math.ceil(length / chunkLength);
      });
    };
    // Joins what is ready; one join at a time, so that the records keep
    // their order.
    const joinReady = async () => {
      for (let records; (records = waiting.get(joined)); joined++) {
        waiting.delete(joined);
        await patch.put(new Uint8Array(records));
        release(records);
      }
      setProgress('make', joined, chunks);
      if (joined < chunks) return sendMore();
      if (patch.size === headerLength)
        return reject(new Refusal('No changes found: the two files are the same, so there is nothing to patch.'));
      resolve(await patch.finish());
    };
    let joining = Promise.resolve();
    const join = () => { joining = joining.then(joinReady).catch(reject); };

    workers.forEach((worker, lane) => {
      worker.onerror = (event) => reject(new Error(event.message));
      worker.onmessage = ({ data }) => {
        if (data.type === Reply.Error) {
          reject(new Refusal(data.message));
        } else if (data.type === Reply.Started && lane === 0) {
          if (data.verdict !== 'Done') return reject(new Refusal(lengthRefusal(data.verdict, original, modified)));
          onAccepted();
          headerLength = data.header.byteLength;
          joining = patch.put(new Uint8Array(data.header));
          chunkLength = data.chunkLength;
          chunks = Math.ceil(modified.size / chunkLength);
          join();
        } else if (data.type === Reply.Chunk) {
          if (data.last) busy[lane] = false;
          waiting.set(data.chunk, data.records);
          join();
        }
      };
      postJob(worker, { job: Job.StartMaking, original, modified, title, grow }).catch(reject);
    });
  }).finally(() => workers.forEach((worker) => worker.terminate()));
}

// The patch compressed with gzip, as the engine's CompressionStream makes it,
// kept as a Blob a few MiB at a time.
async function compress(patch) {
  const collected = new BlobCollector();
  const reader = gzipStream(patch).getReader();
  for (let piece; !(piece = await reader.read()).done;) await collected.put(piece.value);
  return collected.finish();
}

// The patch is named after the modified file, with .zrk for its extension.
const patchName = (modified) => `${modified.name.replace(/(.)\.[^.]*$/, '$1')}.zrk`;

export function makeAndDownload() {
  keepMadePatch(null);
  $('make-kit').hidden = true;
  return runJob('make', async () => {
    const original = chosenFile('make-original', 'the original file');
    const modified = chosenFile('make-modified', 'the modified file');
    const patch = await buildPatch(original, modified, $('make-title').value, $('make-grow').checked, () => {
      sumsOf('make', 'make-original-sums', original, `Reading ${original.name} once more…`);
      sumsOf('make', 'make-modified-sums', modified, `Reading ${modified.name} once more…`);
    });
    const name = patchName(modified);
    // A patch page is made of the plain patch, whichever is saved.
    keepMadePatch({ patch, name, original, modified });
    if ($('make-gzip').checked) setStatus('make', 'working', `Compressing ${name}…`);
    const compressed = $('make-gzip').checked ? await compress(patch) : null;
    const saved = compressed ? `${name}.gz` : name;
    download('make', compressed ?? patch, saved);
    $('make-kit').hidden = false;
    return `Patch made: ${bytes(patch.size)}${compressed ? `, ${bytes(compressed.size)} compressed` : ''}. ` +
      `It downloads as ${saved}.`;
  });
}
