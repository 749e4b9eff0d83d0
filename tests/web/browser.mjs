// SPDX-License-Identifier: MIT
// Drives the page in headless Chromium for the tests and the benchmark:
// starts the browser, opens the page, picks files, runs a job and collects
// what it downloads.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// puppeteer-core is installed in web/node_modules (scripts/web does it).
const puppeteer = createRequire(path.join(repo, 'web/package.json'))('puppeteer-core');
export const pageFile = path.join(repo, 'build/web/index.html');
export const forgepatch = path.join(repo, 'build/maker/Forgepatch');
export const fitpatch = path.join(repo, 'build/applier/Fitpatch');

// CHROMIUM names the browser to use; otherwise the first of these on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).stdout.trim();
    if (found) return found;
  }
  throw new Error('no Chromium found: install Debian\'s chromium or set CHROMIUM');
}

// A browser with a fresh profile in a new folder inside parent, whose
// downloads land in that folder too.
export async function launch(parent = os.tmpdir()) {
  fs.mkdirSync(parent, { recursive: true });
  const profile = fs.mkdtempSync(path.join(parent, 'browser-'));
  const downloads = path.join(profile, 'downloads');
  fs.mkdirSync(downloads);
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${path.join(profile, 'profile')}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(), headless: false, args, protocolTimeout: 600_000,
    // The browser's harmless complaints on standard error stay out of the output.
    dumpio: false,
  });
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
  const started = new Map();  // guid -> suggested name
  const finished = [];        // { name, path } or { name, failed }
  const waiters = [];
  cdp.on('Browser.downloadWillBegin', ({ guid, suggestedFilename }) => started.set(guid, suggestedFilename));
  cdp.on('Browser.downloadProgress', ({ guid, state }) => {
    if (state === 'inProgress') return;
    const entry = state === 'completed'
      ? { name: started.get(guid), path: path.join(downloads, guid) }
      : { name: started.get(guid), failed: state };
    finished.push(entry);
    for (const resolve of waiters.splice(0)) resolve();
  });
  return {
    browser,
    // The next download that finishes, waited for.
    async download(timeout = 300_000) {
      const deadline = Date.now() + timeout;
      while (finished.length === 0) {
        if (Date.now() > deadline) throw new Error('no download finished in time');
        await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 200); });
      }
      const entry = finished.shift();
      if (entry.failed) throw new Error(`the download of ${entry.name} ended: ${entry.failed}`);
      return entry;
    },
    pendingDownloads: () => finished.length,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page (from disk unless url is given) and waits until it is ready.
export async function openPage(browser, url = `file://${pageFile}`) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.errors = errors;
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

export async function pick(page, id, file) {
  const input = await page.$(`#${id}`);
  await input.uploadFile(file);
}

// Clicks the button and waits until the job's status says done, failed or
// stopped (before writing, with data-reason saying why).
export async function run(page, job, button = `${job}-run`) {
  await page.click(`#${button}`);
  await page.waitForFunction((id) => document.getElementById(id).dataset.state !== 'working',
    { timeout: 0, polling: 50 }, `${job}-status`);
  return page.$eval(`#${job}-status`, (status) =>
    ({ state: status.dataset.state, reason: status.dataset.reason, text: status.textContent }));
}

// Serves the built page (or another page) at http://127.0.0.1:PORT/, as a
// static web host would; resolves to { url, close }.
export async function serve(page = pageFile) {
  const { createServer } = await import('node:http');
  const server = createServer((request, response) => {
    if (request.url !== '/' && request.url !== '/index.html') {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(fs.readFileSync(page));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}
