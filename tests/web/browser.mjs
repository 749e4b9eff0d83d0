// SPDX-License-Identifier: MIT
// Drives the page for the tests and the benchmark, in one of three engines:
// Chromium and Firefox through puppeteer-core (over CDP and WebDriver BiDi),
// WebKit through its WebDriver and MiniBrowser with selenium-webdriver. Each
// engine gives the same small interface, so that a test is written once:
//   launch(parent, engine)  a browser with a fresh profile: { engine, version,
//                           pid (its first process, for its memory),
//                           download(), pendingDownloads(), close() }
//   openPage(browser, url)  the page, from disk unless url is given, loaded
//   pick(page, id, file)    sets a file (or an array of them) on the input of that id
//   run(page, job, button)  clicks and waits until the job's status settles
//   page.evaluate, $eval, $$eval, waitForFunction, click, reload, close:
//                           puppeteer's calls, which the WebKit page mimics
// FORGEPATCH_BROWSER (chromium, firefox or webkit) names the engine.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { processTree } from '../../bench/web/memory.mjs';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// puppeteer-core and selenium-webdriver are installed in web/node_modules
// (scripts/web does it).
const requireWeb = createRequire(path.join(repo, 'web/package.json'));
const puppeteer = requireWeb('puppeteer-core');
export const pageFile = path.join(repo, 'build/web/index.html');
export const forgepatch = path.join(repo, 'build/maker/Forgepatch');
export const fitpatch = path.join(repo, 'build/applier/Fitpatch');

export const ENGINES = ['chromium', 'firefox', 'webkit'];
export const engine = process.env.FORGEPATCH_BROWSER || 'chromium';
if (!ENGINES.includes(engine)) throw new Error(`FORGEPATCH_BROWSER must be one of ${ENGINES.join(', ')}, not ${engine}`);

// Tests that fail in an engine because of the page, not of the test, with
// the reason: they run and are reported as to do, so that each entry can go
// once the page is fixed. Keyed by the test's own name.
export const knownFailures = {
  chromium: {},
  firefox: {},
  webkit: {},
};

const commandPath = (name) => spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).stdout.trim();

// CHROMIUM names the browser to use; otherwise the first of these on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    const found = commandPath(name);
    if (found) return found;
  }
  throw new Error('no Chromium found: install Debian\'s chromium or set CHROMIUM');
}

// FIREFOX names the browser to use; otherwise Debian's firefox-esr.
export const firefoxPath = () => process.env.FIREFOX || commandPath('firefox-esr') || commandPath('firefox') ||
  (() => { throw new Error('no Firefox found: install Debian\'s firefox-esr or set FIREFOX'); })();

// MiniBrowser, the small browser of Debian's WebKitGTK that its WebDriver
// starts; MINIBROWSER names another.
export function miniBrowserPath() {
  if (process.env.MINIBROWSER) return process.env.MINIBROWSER;
  const found = ['webkit2gtk-4.1', 'webkit2gtk-4.0', 'webkitgtk-6.0']
    .map((lib) => path.join('/usr/lib', os.arch() === 'x64' ? 'x86_64-linux-gnu' : `${os.arch()}-linux-gnu`, lib, 'MiniBrowser'))
    .find((at) => fs.existsSync(at));
  if (!found) throw new Error('no MiniBrowser found: install Debian\'s webkit2gtk-driver or set MINIBROWSER');
  return found;
}

// A browser of the engine with a fresh profile in a new folder inside
// parent, whose downloads land in that folder too.
export async function launch(parent = os.tmpdir(), which = engine) {
  fs.mkdirSync(parent, { recursive: true });
  const profile = fs.mkdtempSync(path.join(parent, `${which}-`));
  const downloads = path.join(profile, 'downloads');
  fs.mkdirSync(downloads);
  const browser = await { chromium: launchChromium, firefox: launchFirefox, webkit: launchWebKit }[which](profile, downloads);
  return {
    engine: which,
    ...browser,
    // The next download that finishes, waited for: { name, path, at }, at
    // the time it was saved.
    async download(timeout = 300_000) {
      const deadline = Date.now() + timeout;
      for (;;) {
        const entry = await browser.nextDownload();
        if (entry) {
          if (entry.failed) throw new Error(`the download of ${entry.name} ended: ${entry.failed}`);
          return entry;
        }
        if (Date.now() > deadline) throw new Error('no download finished in time');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}

// Chromium saves downloads under their id in the folder and says over CDP
// when each has finished.
async function launchChromium(profile, downloads) {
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
  cdp.on('Browser.downloadWillBegin', ({ guid, suggestedFilename }) => started.set(guid, suggestedFilename));
  cdp.on('Browser.downloadProgress', ({ guid, state }) => {
    if (state === 'inProgress') return;
    finished.push(state === 'completed'
      ? { name: started.get(guid), path: path.join(downloads, guid), at: Date.now() }
      : { name: started.get(guid), failed: state });
  });
  return {
    browser, pid: browser.process().pid, version: (await browser.version()).replace(/^(Headless)?Chrome\//, 'Chromium '),
    open: (url) => openPuppeteer(browser, url),
    nextDownload: async () => finished.shift(),
    pendingDownloads: () => finished.length,
    close: () => browser.close(),
  };
}

// Firefox is told by its preferences to save every download into the folder
// without asking; it writes NAME.part there and renames it to NAME once done
// (WebDriver BiDi says nothing of downloads in this version), so the folder
// is watched.
async function launchFirefox(profile, downloads) {
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath: firefoxPath(), headless: true, protocolTimeout: 600_000,
    userDataDir: path.join(profile, 'profile'), dumpio: false,
    extraPrefsFirefox: {
      'browser.download.dir': downloads, 'browser.download.folderList': 2, 'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false, 'browser.download.start_downloads_in_tmp_dir': false,
      'browser.download.alwaysOpenPanel': false, 'browser.download.manager.addToRecentDocs': false,
    },
  });
  const watch = watchFolder(downloads, path.join(profile, 'saved'), ['.part']);
  return {
    browser, pid: browser.process().pid, version: (await browser.version()).replace(/^firefox\//i, 'Firefox '),
    open: (url) => openPuppeteer(browser, url),
    ...watch,
    close: () => browser.close(),
  };
}

async function openPuppeteer(browser, url) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.errors = errors;
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

// A folder the browser saves downloads into, by their names. Firefox makes
// an empty NAME at once, writes a file of another name ending in .part
// beside it and renames that over NAME once done; WebKit writes NAME itself
// as it goes. So the files are finished once no partial file is in the
// folder and each one's length held for settle ms and two looks (for two
// seconds when empty, as NAME is before the partial file is made); each is
// then moved to a folder of its own under a new name, so that the same name
// can be saved again and the browser never finds it there. A download's at
// is when its length last changed: when it was saved.
function watchFolder(downloads, saved, partials, settle = 0) {
  fs.mkdirSync(saved);
  const seen = new Map();  // name -> { size, since }
  const finished = [];
  let count = 0;
  const look = () => {
    const names = fs.readdirSync(downloads);
    if (names.some((name) => partials.some((suffix) => name.endsWith(suffix)))) {
      seen.clear();
      return;
    }
    for (const name of names) {
      let size;
      try { size = fs.statSync(path.join(downloads, name)).size; } catch { continue; }
      const last = seen.get(name);
      if (last?.size !== size) { seen.set(name, { size, since: Date.now() }); continue; }
      if (Date.now() - last.since < (size === 0 ? 2000 : settle)) continue;
      seen.delete(name);
      const at = path.join(saved, String(++count));
      fs.renameSync(path.join(downloads, name), at);
      finished.push({ name, path: at, at: last.since });
    }
  };
  return {
    downloads,
    nextDownload: async () => { look(); return finished.shift(); },
    // Those finished and not yet taken, and any begun since.
    pendingDownloads: () => { look(); return finished.length + fs.readdirSync(downloads).length; },
  };
}

// WebKit: MiniBrowser under its WebDriver, on a display of its own
// (xvfb-run), driven by selenium-webdriver. MiniBrowser saves a download
// without asking into the user's download folder, which the fresh home
// folder's user-dirs.dirs sets to the folder, writing the file itself as it
// goes. Its console is not given to the driver, so that only the page's own
// state tells what happened; its processes are those of MiniBrowser, a child
// of the driver.
async function launchWebKit(profile, downloads) {
  const home = path.join(profile, 'home');
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config/user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  const port = await freePort();
  const driverProcess = spawn('xvfb-run', ['-a', 'WebKitWebDriver', `--port=${port}`], {
    detached: true, stdio: 'ignore',
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_DATA_HOME: path.join(home, '.local/share'), MESA_SHADER_CACHE_DISABLE: 'true' },
  });
  const stopDriver = () => { try { process.kill(-driverProcess.pid, 'SIGTERM'); } catch { /* ended */ } };
  // A run that ends without closing the browser leaves no driver behind.
  process.once('exit', stopDriver);
  let driver;
  try {
    const { Builder } = requireWeb('selenium-webdriver');
    for (let tries = 0; ; tries++) {
      try {
        driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
          browserName: 'MiniBrowser',
          'webkitgtk:browserOptions': { binary: miniBrowserPath(), args: ['--automation'] },
        }).build();
        break;
      } catch (error) {
        if (tries > 100) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    await driver.manage().setTimeouts({ script: 3_600_000, pageLoad: 300_000 });
  } catch (error) {
    stopDriver();
    throw error;
  }
  const version = (await driver.getCapabilities()).get('browserVersion');
  const tree = processTree(driverProcess.pid);
  const named = (name) => tree.find((at) => {
    try { return fs.readFileSync(`/proc/${at}/comm`, 'utf8').trim() === name; } catch { return false; }
  });
  const pid = named('MiniBrowser'), driverPid = named('WebKitWebDriver');
  // Ending the driver alone lets xvfb-run end its display and remove its
  // files; the whole group is ended if that takes too long.
  const ended = new Promise((resolve) => driverProcess.once('exit', resolve));
  const endDriver = async () => {
    const running = processTree(driverProcess.pid);
    try { process.kill(driverPid, 'SIGTERM'); } catch { /* ended */ }
    if (!await Promise.race([ended.then(() => true), new Promise((resolve) => setTimeout(resolve, 5000, false))])) stopDriver();
    // And the display and the browser's own processes, which may still be
    // writing into the profile.
    const alive = (at) => { try { return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${at}/stat`, 'utf8')); } catch { return false; } };
    for (const deadline = Date.now() + 5000; running.some(alive) && Date.now() < deadline;)
      await new Promise((resolve) => setTimeout(resolve, 50));
  };
  // WebKit's writes of one download can pause for a while on a busy machine.
  const watch = watchFolder(downloads, path.join(profile, 'saved'), [], 1500);
  const windows = { driver, current: await driver.getWindowHandle(), first: true };
  return {
    browser: null, pid, version: `WebKitGTK ${version}`,
    async open(url) {
      // The session's first window serves the first page; others open tabs.
      if (windows.first) windows.first = false;
      else {
        await driver.switchTo().newWindow('tab');
        windows.current = await driver.getWindowHandle();
      }
      const page = new WebKitPage(windows, windows.current);
      await page.goto(url);
      return page;
    },
    ...watch,
    async close() {
      try { await driver.quit(); } finally { await endDriver(); }
    },
  };
}

async function freePort() {
  const { createServer } = await import('node:net');
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A page in one of MiniBrowser's windows, with the calls of puppeteer's
// pages that the tests use. Functions are sent as their source and called
// with their arguments; what they resolve to comes back as JSON.
class WebKitPage {
  // errors stays empty: the driver is told nothing of the page's errors.
  constructor(windows, handle) {
    Object.assign(this, { windows, handle, errors: [] });
  }

  async focus() {
    if (this.windows.current === this.handle) return;
    await this.windows.driver.switchTo().window(this.handle);
    this.windows.current = this.handle;
  }

  async goto(url) {
    await this.focus();
    await this.windows.driver.get(url);
  }

  async reload() {
    await this.focus();
    await this.windows.driver.navigate().refresh();
  }

  async evaluate(fn, ...args) {
    await this.focus();
    const source = `(${fn})`;
    const answer = await this.windows.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => ${source}(...arguments[0]))
        .then((value) => done({ value: value === undefined ? null : value }), (error) => done({ error: String(error?.stack || error) }));`, args);
    if (answer.error) throw new Error(`in the page: ${answer.error}`);
    return answer.value ?? undefined;
  }

  $eval(selector, fn, ...args) {
    return this.evaluate(`(selector, ...rest) => {
      const element = document.querySelector(selector);
      if (!element) throw new Error('no element matches ' + selector);
      return (${fn})(element, ...rest);
    }`, selector, ...args);
  }

  $$eval(selector, fn, ...args) {
    return this.evaluate(`(selector, ...rest) => (${fn})([...document.querySelectorAll(selector)], ...rest)`, selector, ...args);
  }

  // Waits in the page until fn is true, looking every polling ms.
  async waitForFunction(fn, { timeout = 30_000, polling = 100 } = {}, ...args) {
    return this.evaluate(`(timeout, polling, ...rest) => new Promise((resolve, reject) => {
      const begun = Date.now();
      const look = async () => {
        try {
          const value = await (${fn})(...rest);
          if (value) return resolve(value);
          if (timeout > 0 && Date.now() - begun > timeout) return reject(new Error('waited ' + timeout + ' ms in vain'));
          setTimeout(look, polling);
        } catch (error) { reject(error); }
      };
      look();
    })`, timeout, polling, ...args);
  }

  async click(selector) {
    await this.focus();
    const { By } = requireWeb('selenium-webdriver');
    await (await this.windows.driver.findElement(By.css(selector))).click();
  }

  // A file input takes the file's path as typed keys, several a line each.
  // Keys typed into an input of several files add to what it holds: it is
  // emptied first, as a choice in the browser's dialog replaces it.
  async pick(id, file) {
    await this.focus();
    const { By } = requireWeb('selenium-webdriver');
    const input = await this.windows.driver.findElement(By.id(id));
    await this.windows.driver.executeScript('arguments[0].value = "";', input);
    await input.sendKeys([file].flat().join('\n'));
  }

  async close() {
    await this.focus();
    await this.windows.driver.close();
    const [other] = await this.windows.driver.getAllWindowHandles();
    if (other) await this.windows.driver.switchTo().window(other);
    this.windows.current = other;
  }
}

// Opens the page (from disk unless url is given) and waits until it is ready.
export const openPage = (browser, url = `file://${pageFile}`) => browser.open(url);

export async function pick(page, id, file) {
  if (page.pick) return page.pick(id, file);
  const input = await page.$(`#${id}`);
  await input.uploadFile(...[file].flat());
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
