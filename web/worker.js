// SPDX-License-Identifier: MIT
// The page's worker: takes one job per worker, away from the page, so that
// the page stays responsive (messages.js lists the jobs and the replies).
import { apply, describe, go, sniff } from './applying-job.js';
import { sum } from './checksum-ring.js';
import { cString, loadCore } from './core.js';
import { scanStretch, startMaking } from './making-job.js';
import { Job, Reply, errorText } from './messages.js';
import { storage } from './result-writers.js';
import { copyStretch } from './staged-file.js';

async function statuses() {
  const core = await loadCore();
  postMessage({ type: Reply.Statuses, text: cString(core, core._core_statuses()) });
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
};

onmessage = async ({ data }) => {
  try {
    await JOBS[data.job](data);
  } catch (error) {
    postMessage({ type: Reply.Error, message: errorText(error) });
  }
};
