// SPDX-License-Identifier: MIT
// The core (core.cpp compiled to WebAssembly), made once in each worker whose
// job uses it: a worker that computes checksums or copies a file spares its
// memory. Its statuses are checked against shared/messages.js when it is made.
// Its WebAssembly comes with the worker's script, as bytes, and is made from
// them: asking the browser to load it from a data: address, as the compiled
// core would, is a request that the page's security policy refuses.
import createCore from 'compiled-core';
import wasm from 'compiled-core-wasm';

import { checkStatuses } from '../shared/messages.js';

let core = null, coreReady = null;

// The core, made and checked on the first call.
export async function loadCore() {
  if (core === null) {
    const made = await (coreReady ??= new Promise((resolve, reject) => {
      createCore({
        locateFile: (name) => name,  // the core's file, never loaded
        instantiateWasm(imports, receive) {
          WebAssembly.instantiate(wasm, imports).then(({ instance }) => receive(instance), reject);
          return {};
        },
      }).then(resolve, reject);
    }));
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
