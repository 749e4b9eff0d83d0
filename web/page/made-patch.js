// SPDX-License-Identifier: MIT
// The last patch that the make card made, with its files, which the patch
// page card makes a patch page of: the two cards share it here, and neither
// imports the other.
let made = null;

// { patch, name, original, modified } of the last patch made, or null.
export const madePatch = () => made;

export function keepMadePatch(patch) {
  made = patch;
}
