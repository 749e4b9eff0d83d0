// SPDX-License-Identifier: MIT
// The page's worker: takes one job per worker, away from the page, so that
// the page stays responsive (shared/messages.js lists the jobs and the replies).
import { apply, describe, go, sniff } from './applying-job.js';
import { sum } from './checksum-job.js';
import { cString, loadCore } from './core.js';
import { openFiles } from '../shared/file-reading.js';
import { scanStretch, startMaking } from './making-job.js';
import { Job, Reply, errorText } from '../shared/messages.js';
import { storage } from './result-writers.js';
import { copyStretch } from '../shared/staged-file.js';

async function statuses() {
  const core = await loadCore();
  postMessage({ type: Reply.Statuses, text: cString(core, core._core_statuses()) });
}

// Whether this worker can read a Blob that the page made.
async function probe({ blob }) {
  let readable = true;
  await blob.arrayBuffer().catch(() => { readable = false; });
  postMessage({ type: Reply.Probed, readable });
}

const JOBS = {
  [Job.Statuses]: statuses,
  [Job.Sniff]: sniff,
  [Job.StartMaking]: startMaking,
  [Job.Scan]: scanStretch,
  [Job.Apply]: apply,
  [Job.Go]: go,
  [Job.Describe]: describe,
  [Job.Sum]: sum,
  [Job.Copy]: copyStretch,
  [Job.Storage]: storage,
  [Job.Probe]: probe,
};

onmessage = async ({ data }) => {
  try {
    await JOBS[data.job](openFiles(data));
  } catch (error) {
    postMessage({ type: Reply.Error, message: errorText(error) });
  }
};
