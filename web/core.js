// SPDX-License-Identifier: MIT
// The core (core.cpp compiled to WebAssembly), made once in each worker whose
// job uses it: a worker that computes checksums or copies a file spares its
// memory. Its statuses are checked against messages.js when it is made.
import createCore from 'compiled-core';

import { checkStatuses } from './messages.js';

let core = null, coreReady = null;

// The core, made and checked on the first call.
export async function loadCore() {
  if (core === null) {
    const made = await (coreReady ??= createCore());
    checkStatuses(cString(made, made._core_statuses()));
    core = made;
  }
  return core;
}

// The C string at address in the core's memory.
export function cString(from, address) {
  const text = from.HEAPU8.subarray(address);
  return new TextDecoder().decode(text.subarray(0, text.indexOf(0)));
}
