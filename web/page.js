// SPDX-License-Identifier: MIT
// The page: the file choices, the jobs, their progress bars and statuses,
// what a patch will do, and the downloads (the checksums are checksums.js's,
// the dropped files drop.js's). The bytes of the files are handled in
// workers (see worker.js) by the core; this script passes File objects and
// Blobs to and from them and never reads a file itself.
'use strict';

const $ = (id) => document.getElementById(id);

// The worker's source is part of this page, so that the page works opened
// from disk, where a separate script could not be loaded into a worker.
const workerUrl = URL.createObjectURL(
  new Blob([$('worker-source').textContent], { type: 'text/javascript' }));

// See release() in worker.js: frees a buffer's memory at once.
const sink = new MessageChannel();
sink.port2.close();
const release = (buffer) => sink.port1.postMessage(null, [buffer]);

// A failure that the page explains in its status.
class Refusal extends Error {}

function setStatus(job, state, text) {
  const status = $(`${job}-status`);
  status.dataset.state = state;
  status.textContent = text;
}

function setProgress(job, done, total) {
  $(`${job}-progress`).value = total > 0 ? Math.min(1, done / total) : 1;
}

function setBusy(job, busy) {
  for (const button of document.querySelectorAll(`#${job} .actions button`)) button.disabled = busy;
}

// Offers the Blob as a download and starts it; the link stays on the page
// until the next job of its kind, which lets the browser forget the Blob.
function download(job, blob, name) {
  const link = $(`${job}-save`);
  link.href = URL.createObjectURL(blob);
  link.download = name;
  link.textContent = `Save ${name} again`;
  link.hidden = false;
  link.click();
}

const recordCount = (count) => `${count.toLocaleString('en')} record${count === 1 ? '' : 's'}`;

function bytes(count) {
  return `${count.toLocaleString('en')} byte${count === 1 ? '' : 's'}`;
}

// Removes the patched files that earlier jobs left in the origin's private
// file system (see apply in worker.js): when the page opens, and when the
// next job starts, by when the download of the last one is over. From disk
// the page has no such storage, and nothing to remove.
async function removeStaging() {
  try {
    const folder = await navigator.storage.getDirectory();
    for await (const name of folder.keys())
      if (name.startsWith(STAGING_PREFIX)) await folder.removeEntry(name).catch(() => {});
  } catch { /* no private file system here */ }
}

// The checksum boxes of each card, and what stops the checksums of its last
// job that are still being computed.
const SUM_BOXES = {
  apply: ['apply-original-sums', 'apply-result-sums'],
  make: ['make-original-sums', 'make-modified-sums'],
};
const runningSums = { apply: new SumsQueue(), make: new SumsQueue() };

// Computes the checksums of file into the box, when the card asks for them.
function sumsOf(job, boxId, file, note, label) {
  if (!$(`${job}-sums-on`).checked) return;
  runningSums[job].add($(boxId), file, note, label);
}

// Runs a job through its steps, with the status saying how it went.
async function runJob(job, steps) {
  setBusy(job, true);
  runningSums[job].stop();
  runningSums[job].hold();
  for (const id of SUM_BOXES[job]) clearSums($(id));
  if (job === 'apply') $('apply-summary').hidden = true;
  checkExpected();
  const link = $(`${job}-save`);
  if (link.href) URL.revokeObjectURL(link.href);
  link.removeAttribute('href');
  link.hidden = true;
  setProgress(job, 0, 1);
  setStatus(job, 'working', 'Working…');
  try {
    if (job === 'apply') await removeStaging();
    setStatus(job, 'done', await steps());
    setProgress(job, 1, 1);
  } catch (error) {
    const text = error instanceof Refusal ? error.message : `Something went wrong: ${error.message}`;
    setStatus(job, 'failed', text);
  } finally {
    setBusy(job, false);
    runningSums[job].go();
  }
}

// --- applying ---------------------------------------------------------------

// The texts of the core's refusals, by the names of its statuses.
const APPLY_REFUSALS = {
  NotAPatch: (patch) =>
    `${patch.name} is not a patch: it does not begin with the signature ZRK10. Nothing was written.`,
  UnknownMethod: (patch) =>
    `${patch.name} uses an encoding method that this page does not know, perhaps from a newer ` +
    'version of the patch format. Nothing was written.',
  NegativeOffset: (patch) =>
    `${patch.name} is damaged: one of its records points before the start of the file. ` +
    'Nothing was written.',
  Damaged: (patch) =>
    `${patch.name} is damaged: it ends in the middle of a record, so part of it is missing. ` +
    'Nothing was written.',
};

const descriptionLine = (description) => `Patch Description : ${description}`;

// Shows what the patch will do, found by its check, before anything is
// written; its figures are also the element's data attributes.
function showSummary({ records, bytes: written, first, last, length, originalLength }) {
  const summary = $('apply-summary');
  const data = { records, bytes: written, first, last, length };
  for (const [name, value] of Object.entries(data)) {
    if (value >= 0) summary.dataset[name] = String(value);
    else delete summary.dataset[name];
  }
  const number = (value) => value.toLocaleString('en');
  const lines = [];
  if (written === 0) {
    lines.push(`The patch has ${number(records)} record${records === 1 ? '' : 's'} and writes nothing: ` +
      'the patched file is the file to patch.');
  } else {
    lines.push(`The patch has ${number(records)} record${records === 1 ? ', which writes' : 's, which write'} ` +
      `${bytes(written)} between offsets ${number(first)} and ${number(last)}.`);
  }
  lines.push(`The patched file will be ${bytes(length)} long` +
    (length === originalLength ? ', as long as the file to patch.' : '.'));
  summary.replaceChildren(...lines.map((line) => Object.assign(document.createElement('p'), { textContent: line })));
  if (length > originalLength) {
    const warning = document.createElement('p');
    warning.className = 'warning';
    warning.textContent = `Warning: this patch writes past the end of the file to patch ` +
      `(${bytes(originalLength)}), so the patched file will be ${bytes(length - originalLength)} longer. ` +
      'Patches for disc images hardly ever do that: check that you chose the right file to patch.';
    summary.append(warning);
  }
  summary.hidden = false;
}

// Checks the whole patch and builds the patched file as a Blob made of
// slices of the original and the patch's new bytes.
// With the handle of the file to patch, the worker writes the records into
// that file instead.
function buildPatched(original, patch, handle) {
  const worker = new Worker(workerUrl);
  return new Promise((resolve, reject) => {
    let description = '';
    worker.onerror = (event) => reject(new Error(event.message));
    worker.onmessage = ({ data }) => {
      if (data.type === 'described') {
        description = data.description;
        setStatus('apply', 'working', `${descriptionLine(description)}\nChecking the patch…`);
      } else if (data.type === 'checked') {
        showSummary(data.summary);
        if (!handle) setStatus('apply', 'working', `${descriptionLine(description)}\nPutting the patched file together…`);
      } else if (data.type === 'writing') {
        setStatus('apply', 'working', `${descriptionLine(description)}\nWriting into ${handle.name}…`);
      } else if (data.type === 'progress') {
        setProgress('apply', data.done, data.total);
      } else if (data.type === 'refused') {
        reject(new Refusal(APPLY_REFUSALS[data.reason](patch)));
      } else if (data.type === 'error') {
        reject(new Refusal(data.message));
      } else if (data.type === 'applied') {
        resolve({ description, result: data.result, records: data.records });
      }
    };
    worker.postMessage({ job: 'apply', original, patch, handle });
  }).finally(() => worker.terminate());
}

function chosenFile(id, what) {
  const file = $(id).files[0];
  if (!file) throw new Refusal(`Choose ${what} first.`);
  return file;
}

function applyAndDownload() {
  return runJob('apply', async () => {
    const original = chosenFile('apply-original', 'the file to patch');
    const patch = chosenFile('apply-patch', 'the patch');
    sumsOf('apply', 'apply-original-sums', original, `Reading ${original.name} once more…`);
    const { description, result, records } = await buildPatched(original, patch);
    download('apply', result, original.name);
    sumsOf('apply', 'apply-result-sums', result,
      'Reading the whole patched file once, which means reading the whole file to patch once more…',
      `The patched ${original.name}`);
    return `${descriptionLine(description)}\nPatched: ${recordCount(records)} ` +
      `applied. The patched file downloads as ${original.name}; the file you chose is unchanged.`;
  });
}

// Writes the patch's records into the file itself, through the File System
// Access API. The browser writes into a copy that it keeps beside the file
// and puts it in the file's place once all is written; a refused patch or a
// failed write leaves the file as it was.
function applyInPlace() {
  return runJob('apply', async () => {
    const patch = chosenFile('apply-patch', 'the patch (then you choose the file to patch)');
    let handle;
    try {
      [handle] = await window.showOpenFilePicker();
    } catch (error) {
      if (error.name === 'AbortError') throw new Refusal('No file to patch was chosen.');
      throw error;
    }
    if (handle.requestPermission && await handle.requestPermission({ mode: 'readwrite' }) !== 'granted')
      throw new Refusal(`The browser did not allow this page to write into ${handle.name}.`);
    const original = await handle.getFile();
    sumsOf('apply', 'apply-original-sums', original, `Reading ${original.name} once more…`);
    const { description, records } = await buildPatched(original, patch, handle);
    sumsOf('apply', 'apply-result-sums', await handle.getFile(), `Reading the patched ${handle.name} once…`,
      `The patched ${handle.name}`);
    return `${descriptionLine(description)}\nPatched: ${recordCount(records)} ` +
      `applied, written into ${handle.name}.`;
  });
}

// --- making -----------------------------------------------------------------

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
    // A Blob copies its bytes, so the stage can be used again.
    this.stage = new Stage(4 << 20, (bytes) => { this.blobs.push(new Blob([bytes])); });
  }

  async put(bytes) {
    this.size += bytes.length;
    await this.stage.put(bytes);
  }

  async finish() {
    await this.stage.empty();
    return new Blob(this.blobs, { type: 'application/octet-stream' });
  }
}

function lengthRefusal(verdict, original, modified) {
  if (verdict === 'OriginalTooLong' || verdict === 'ModifiedTooLong') {
    const file = verdict === 'OriginalTooLong' ? original : modified;
    return `${file.name} is longer than 2 GiB (2,147,483,648 bytes), the most a patch can describe.`;
  }
  return `The two files have different lengths (${bytes(original.size)} and ${bytes(modified.size)}): ` +
    'a patch describes changes to a file, not a file that grew or shrank.';
}

// Compares the two files in chunks, handed out to several workers, and
// joins their records, in order, behind the header.
function buildPatch(original, modified, title, onAccepted) {
  const workers = Array.from({ length: LANES }, () => new Worker(workerUrl));
  return new Promise((resolve, reject) => {
    const patch = new BlobCollector();
    const waiting = new Map();  // records of chunks that came before their turn
    const busy = workers.map(() => false);
    let headerLength = 0, chunkLength = 0, chunks = 0, sent = 0, joined = 0;

    const sendMore = () => {
      workers.forEach((worker, lane) => {
        if (busy[lane] || sent >= chunks || sent >= joined + AHEAD * STRETCH) return;
        const base = sent * chunkLength;
        const length = Math.min(STRETCH * chunkLength, original.size - base);
        worker.postMessage({ job: 'scan', base, length });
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
        if (data.type === 'error') {
          reject(new Refusal(data.message));
        } else if (data.type === 'started' && lane === 0) {
          if (data.verdict !== 'Done') return reject(new Refusal(lengthRefusal(data.verdict, original, modified)));
          onAccepted();
          headerLength = data.header.byteLength;
          joining = patch.put(new Uint8Array(data.header));
          chunkLength = data.chunkLength;
          chunks = Math.ceil(original.size / chunkLength);
          join();
        } else if (data.type === 'chunk') {
          if (data.last) busy[lane] = false;
          waiting.set(data.chunk, data.records);
          join();
        }
      };
      worker.postMessage({ job: 'start-making', original, modified, title });
    });
  }).finally(() => workers.forEach((worker) => worker.terminate()));
}

// The patch is named after the modified file, with .zrk for its extension.
const patchName = (modified) => `${modified.name.replace(/(.)\.[^.]*$/, '$1')}.zrk`;

function makeAndDownload() {
  return runJob('make', async () => {
    const original = chosenFile('make-original', 'the original file');
    const modified = chosenFile('make-modified', 'the modified file');
    const patch = await buildPatch(original, modified, $('make-title').value, () => {
      sumsOf('make', 'make-original-sums', original, `Reading ${original.name} once more…`);
      sumsOf('make', 'make-modified-sums', modified, `Reading ${modified.name} once more…`);
    });
    const name = patchName(modified);
    download('make', patch, name);
    return `Patch made: ${bytes(patch.size)}. It downloads as ${name}.`;
  });
}

for (const box of document.querySelectorAll('.sums')) buildSumsBox(box);
$('apply-expected').addEventListener('input', checkExpected);
for (const card of ['apply-card', 'make-card']) watchDrops($(card));
// A file dropped beside the cards would make the browser leave the page.
for (const type of ['dragover', 'drop']) document.addEventListener(type, (event) => event.preventDefault());
removeStaging();
$('apply-run').addEventListener('click', applyAndDownload);
$('make-run').addEventListener('click', makeAndDownload);
if ('showOpenFilePicker' in window) {
  $('apply-inplace').addEventListener('click', applyInPlace);
  for (const id of ['apply-inplace', 'apply-inplace-note']) $(id).hidden = false;
}
