// SPDX-License-Identifier: MIT
// The page's own text, as it stood when its script started and before any
// script changed it: a patch page is made of it.
export const ownSource = `<!doctype html>\n${document.documentElement.outerHTML}`;
