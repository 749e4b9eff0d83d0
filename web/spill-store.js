// SPDX-License-Identifier: MIT
// Where a patched file put together from disk keeps the stretches it moves
// out of memory (result-writers.js): an IndexedDB database of the page's.
// What a job stored there is removed when the page opens, when the next job
// starts, and when a later job first stores something: by then the
// download of the earlier job's file is over.
const SPILL_DATABASE = 'patched-file';
const SPILL_STORE = 'stretches';

// The database, with what an earlier job stored in it removed.
export async function openCleared() {
  const database = await new Promise((resolve, reject) => {
    const opening = indexedDB.open(SPILL_DATABASE, 1);
    opening.onupgradeneeded = () => opening.result.createObjectStore(SPILL_STORE);
    opening.onsuccess = () => resolve(opening.result);
    opening.onerror = () => reject(opening.error);
  });
  await request(database, 'readwrite', (store) => store.clear());
  return database;
}

// Runs one request in a transaction of its own; the request's result once
// the transaction is complete (stored on disk, for a write).
export function request(database, mode, make) {
  return new Promise((resolve, reject) => {
    const transaction = database.transaction(SPILL_STORE, mode, { durability: 'relaxed' });
    const asked = make(transaction.objectStore(SPILL_STORE));
    transaction.oncomplete = () => resolve(asked.result);
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () => reject(transaction.error ?? new Error('the browser\'s storage refused the patched file'));
  });
}

// Removes what earlier jobs stored, where the page has such a database.
export async function removeStoredStretches() {
  if (typeof indexedDB === 'undefined') return;
  try {
    (await openCleared()).close();
  } catch { /* no IndexedDB for the page here */ }
}
