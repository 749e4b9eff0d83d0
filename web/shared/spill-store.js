// SPDX-License-Identifier: MIT
// Where a patched file put together from disk keeps the stretches it moves
// out of memory (worker/result-writers.js): an IndexedDB database of the page's.
// What a job stored there is removed when the page opens, when the next job
// starts, and when a later job first stores something: by then the
// download of the earlier job's file is over.
import { errorText, settleWithin } from './messages.js';

const SPILL_DATABASE = 'patched-file';
const SPILL_STORE = 'stretches';

// A database the browser does not open within OPEN_ANSWER is as good as
// refused: the page's jobs wait for it as they start.
const OPEN_ANSWER = 10_000;

function open() {
  return settleWithin(new Promise((resolve, reject) => {
    const opening = indexedDB.open(SPILL_DATABASE, 1);
    opening.onupgradeneeded = () => opening.result.createObjectStore(SPILL_STORE);
    opening.onsuccess = () => resolve(opening.result);
    opening.onerror = () => reject(new Error(errorText(opening.error)));
    // Only another visit of the page making the database would block, and
    // it ends soon; a database that stays blocked is as good as refused.
    opening.onblocked = () => reject(new Error('the browser\'s storage is held by another visit of this page'));
  }), OPEN_ANSWER, 'opening the browser\'s storage (IndexedDB)');
}

// The database, with what an earlier job stored in it removed.
export async function openCleared() {
  const database = await open();
  await request(database, 'readwrite', (store) => store.clear());
  return database;
}

// Runs one request in a transaction of its own; the request's result once
// the transaction is complete (stored on disk, for a write). A refusal is
// an Error in words: some browsers give a transaction no error at all.
export function request(database, mode, make) {
  return new Promise((resolve, reject) => {
    const transaction = database.transaction(SPILL_STORE, mode, { durability: 'relaxed' });
    const asked = make(transaction.objectStore(SPILL_STORE));
    transaction.oncomplete = () => resolve(asked.result);
    const refused = () => reject(new Error(errorText(transaction.error ?? asked.error)));
    transaction.onerror = refused;
    transaction.onabort = refused;
  });
}

// Whether the browser stores a Blob in the page's IndexedDB and gives it
// back, which some refuse (private windows, for one) while they store other
// things.
export async function storesBlobs() {
  if (typeof indexedDB === 'undefined') return false;
  let database = null;
  try {
    database = await open();
    const probe = new Blob([new Uint8Array([1, 2, 3])]);
    await request(database, 'readwrite', (store) => store.put(probe, 'probe'));
    const back = await request(database, 'readonly', (store) => store.get('probe'));
    const same = back instanceof Blob && new Uint8Array(await back.arrayBuffer())[2] === 3;
    await request(database, 'readwrite', (store) => store.delete('probe'));
    return same;
  } catch {
    return false;
  } finally {
    database?.close();
  }
}

// Removes what earlier jobs stored, where the page has such a database.
export async function removeStoredStretches() {
  if (typeof indexedDB === 'undefined') return;
  try {
    (await openCleared()).close();
  } catch { /* no IndexedDB for the page here: nothing was stored */ }
}
