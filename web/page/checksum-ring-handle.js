// SPDX-License-Identifier: MIT
// Starts the checksums of a file in one ring of workers (worker/checksum-job.js),
// a worker for each kind, the first reading the file once for all of them.
import { Job, Reply } from '../shared/messages.js';
import { newWorker, postJob } from './asking-workers.js';

// Computes the checksums of the kinds (of 'crc32', 'md5', 'sha1') of file;
// progress(kind, done, total), sum(kind, hex) and failed(message) learn how
// it goes. Returns a function that stops them.
export function startRing(file, kinds, { progress = () => {}, sum, failed }) {
  const workers = kinds.map(() => newWorker());
  const stop = () => workers.forEach((worker) => worker.terminate());
  // first -> second -> third -> first, the last link handing buffers back.
  const links = kinds.map(() => new MessageChannel());
  kinds.forEach((kind, index) => {
    const worker = workers[index];
    const fail = (message) => {
      stop();
      failed(message);
    };
    worker.onerror = (event) => fail(event.message || 'a worker of the page stopped without a word');
    worker.onmessage = ({ data }) => {
      if (data.type === Reply.SumProgress) {
        progress(kind, data.done, data.total);
      } else if (data.type === Reply.Sum) {
        worker.terminate();
        sum(kind, data.hex);
      } else if (data.type === Reply.Error) {
        fail(data.message);
      }
    };
    const previous = links[(index + kinds.length - 1) % kinds.length].port2;
    const next = links[index].port1;
    postJob(worker, { job: Job.Sum, kind, file, reader: index === 0, previous, next }, [previous, next])
      .catch((error) => fail(error.message));
  });
  return stop;
}

// Starts the ring for kinds: { found, stop }, found a promise of every
// kind's lower-case hex, as { kind: hex }; what names the checksums in the
// error of a ring that fails.
function ringResult(file, kinds, progress, what) {
  let stop = null;
  const found = new Promise((resolve, reject) => {
    const sums = {};
    stop = startRing(file, kinds, {
      progress,
      sum: (kind, hex) => {
        sums[kind] = hex;
        if (Object.keys(sums).length === kinds.length) resolve(sums);
      },
      failed: (message) => reject(new Error(`${what} could not be computed: ${message}`)),
    });
  });
  return { found, stop };
}

// One checksum of file: { hex, stop }, hex a promise of its lower-case hex.
export function checksumOf(file, kind, progress) {
  const { found, stop } = ringResult(file, [kind], (_, done, total) => progress?.(done, total),
    `the ${kind} of ${file.name}`);
  return { hex: found.then((sums) => sums[kind]), stop };
}

// The CRC32, MD5 and SHA-1 (or kinds) of file, in one read of it, as
// { kind: hex }; progress(kind, done, total) learns how it goes.
export function checksumsOf(file, kinds = ['crc32', 'md5', 'sha1'], progress = () => {}) {
  return ringResult(file, kinds, progress, `the checksums of ${file.name ?? 'the patched file'}`).found;
}
