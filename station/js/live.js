// The live state of each slot (its unit's serial number, the steps done with their answers,
// the attempts), kept in the browser's IndexedDB as it runs, so that a reload or a browser
// crash brings the slots back as they were.
const DB_NAME = 'kelpo-station-live';
const STORE = 'slots';

// What of a slot is kept: enough to show it again and to store its record.
function entryOf(station, slot) {
  return {
    key: `${station}\u0000${slot.name}`,
    station,
    name: slot.name,
    address: slot.address,
    phase: slot.phase,
    node: slot.node,
    recordId: slot.recordId,
    recordNote: slot.recordNote,
    recordSeen: slot.recordSeen ?? null,
    note: slot.note ?? '',
    last: slot.last,
    interruptedId: slot.interruptedId ?? null,
  };
}

// IndexedDB, or a store that keeps nothing when the browser gives none.
export async function openLive(indexedDB = globalThis.indexedDB) {
  let db = null;
  try {
    db = await new Promise((resolve, reject) => {
      const req = indexedDB.open(DB_NAME, 1);
      req.onupgradeneeded = () => req.result.createObjectStore(STORE, { keyPath: 'key' });
      req.onerror = () => reject(req.error);
      req.onsuccess = () => resolve(req.result);
    });
  } catch {
    db = null;
  }
  const run = (mode, fn) =>
    new Promise((resolve, reject) => {
      if (!db) return resolve(undefined);
      const tx = db.transaction(STORE, mode);
      const r = fn(tx.objectStore(STORE));
      tx.oncomplete = () => resolve(r?.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
      return undefined;
    });
  const pending = new Map();
  return {
    persistent: db !== null,
    // The kept slots of a station, by slot name.
    async load(station) {
      const all = (await run('readonly', (s) => s.getAll()).catch(() => [])) ?? [];
      return new Map(all.filter((e) => e.station === station).map((e) => [e.name, e]));
    },
    // Keeps the slot's state; writes coming faster than the database are folded into one.
    save(station, slot) {
      const key = `${station}\u0000${slot.name}`;
      const first = !pending.has(key);
      pending.set(key, () => entryOf(station, slot));
      if (!first) return;
      queueMicrotask(() => {
        const make = pending.get(key);
        pending.delete(key);
        // A clone now: the slot changes on while the write waits.
        const entry = structuredClone(make());
        run('readwrite', (s) => s.put(entry)).catch(() => {});
      });
    },
  };
}

// A slot as it comes back after a reload: a unit cut off mid-sequence is "interrupted"
// until the operator has its record stored; the others come back as they were.
export function restore(slot, kept) {
  if (!kept || kept.address !== slot.address) return slot;
  Object.assign(slot, {
    phase: kept.phase,
    node: kept.node,
    recordId: kept.recordId,
    recordNote: kept.recordNote,
    recordSeen: kept.recordSeen,
    note: kept.note,
    last: kept.last,
    interruptedId: kept.interruptedId,
  });
  const ran = slot.node.steps.some((s) => s.verdict !== 'not-run');
  // A unit scanned but not yet started reached no node: its slot is simply free again.
  if (slot.phase === 'scanned' && !ran) Object.assign(slot, { phase: 'empty', node: { ...slot.node, state: 'idle' } });
  else if (slot.phase === 'running' || slot.phase === 'scanned') slot.phase = 'interrupted';
  return slot;
}

// The steps of a unit cut off: the one that was running got no answer, the ones never
// reached are skipped; both say why.
export function markInterrupted(node) {
  let cut = false;
  for (const s of node.steps) {
    if (s.id === 'finalize') continue;
    if (s.verdict === 'running' || (s.verdict === 'not-run' && !cut)) {
      // The step the cut fell on: it has no answer.
      Object.assign(s, {
        verdict: 'error',
        note: 'interrupted: the page was reloaded or closed',
        attempt: s.attempt || 1,
      });
      cut = true;
    } else if (s.verdict === 'not-run') Object.assign(s, { verdict: 'skipped', note: 'not run: interrupted' });
  }
  node.state = 'interrupted';
  node.finishedAt = node.finishedAt ?? new Date().toISOString();
  node.startedAt = node.startedAt ?? node.finishedAt;
}
