// SPDX-License-Identifier: MIT
// The page's interface helpers: its elements, a job's status, progress bar
// and buttons, the downloads, and how figures are written.

export const $ = (id) => document.getElementById(id);

// A failure that the page explains in its status.
export class Refusal extends Error {}

export function setStatus(job, state, text) {
  const status = $(`${job}-status`);
  status.dataset.state = state;
  delete status.dataset.reason;
  status.textContent = text;
}

export function setProgress(job, done, total) {
  $(`${job}-progress`).value = total > 0 ? Math.min(1, done / total) : 1;
}

export function setBusy(job, busy) {
  for (const button of document.querySelectorAll(`#${job} .actions button`)) button.disabled = busy;
}

// How long a download's link lives once it is clicked. The browser takes
// the Blob when the download starts, and the link's URL then only keeps the
// Blob alive, which some browsers hold in memory; some lose the download if
// the URL goes at once, before they have taken it.
const LINK_LIFE = 10_000;

// A new URL for the Blob, which goes LINK_LIFE after it is made.
function shortLivedUrl(blob) {
  const url = URL.createObjectURL(blob);
  setTimeout(() => URL.revokeObjectURL(url), LINK_LIFE);
  return url;
}

// Offers the Blob as a download and starts it; the link stays on the page
// until the next job of its kind, and makes a new URL each time it is
// clicked, so that no URL holds the Blob for long.
export function download(job, blob, name) {
  const link = $(`${job}-save`);
  link.onclick = () => { link.href = shortLivedUrl(blob); };
  link.download = name;
  link.textContent = `Save ${name} again`;
  link.hidden = false;
  link.click();
}

// Takes the last download's link off the page.
export function forgetDownload(job) {
  const link = $(`${job}-save`);
  if (link.href) URL.revokeObjectURL(link.href);
  link.onclick = null;
  link.removeAttribute('href');
  link.hidden = true;
}

export const recordCount = (count) => `${count.toLocaleString('en')} record${count === 1 ? '' : 's'}`;

export function bytes(count) {
  return `${count.toLocaleString('en')} byte${count === 1 ? '' : 's'}`;
}

export function chosenFile(id, what) {
  const file = $(id).files[0];
  if (!file) throw new Refusal(`Choose ${what} first.`);
  return file;
}

// The name a patched file is saved under: "NAME (patched).EXT", the
// original's extension kept, or " (patched)" at the end of a name without one.
export function patchedName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)} (patched)${name.slice(dot)}` : `${name} (patched)`;
}

// Saves the Blob under name, without a link that stays on the page.
export function saveBlob(blob, name) {
  Object.assign(document.createElement('a'), { href: shortLivedUrl(blob), download: name }).click();
}

// The name of a file made from another: its name without its extension,
// with the new one.
export const renamed = (name, extension) => `${name.replace(/(.)\.[^.]*$/, '$1')}${extension}`;
