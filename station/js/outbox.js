// Records on their way to the station server. Each waits in the browser's IndexedDB until
// the server has it, so a server that is down, restarting or unreachable loses nothing: the
// page retries with a growing pause, and at once when the browser is back online or the
// page gets the focus. A record carries the id the page gave it, so a retry after an answer
// that never came stores nothing twice (the server answers 200 for an id it already has).
// A refusal (4xx) is final: the record stays in IndexedDB, marked refused, for export.
// Reports of what was done with a unit after its record (a finalize's answer, a set-aside) go
// the same way to their own endpoint, each under an id of its own.

const DB_NAME = 'kelpo-station';
const STORE = 'outbox';
const CONCURRENCY = 4;
export const BACKOFF = Object.freeze({ firstMs: 1000, maxMs: 10000 });

// What one answer means for a record: "saved", "retry" (try again later) or "refused".
export function outcome(status) {
  if (status === 200 || status === 201) return 'saved';
  // 401 and 403: no session, or one that may not store records (logged out, another user,
  // a new CSRF token): the record waits for a login that may send it, never dropped.
  if (status === 401 || status === 403 || status === 408 || status === 429) return 'retry';
  if (status >= 400 && status < 500) return 'refused';
  return 'retry';
}

export function backoffMs(failures, random = Math.random) {
  if (failures <= 0) return 0;
  const base = Math.min(BACKOFF.firstMs * 2 ** (failures - 1), BACKOFF.maxMs);
  return Math.round(base * (0.8 + 0.2 * random()));
}

// The refusal as the operator reads it: the server's message and the field it names.
export function refusalText(status, text) {
  let body = null;
  try {
    body = JSON.parse(text);
  } catch {
    body = null;
  }
  if (body && typeof body.error === 'string') return body.field ? `${body.error} (${body.field})` : body.error;
  return `${status}${text ? ': ' + text.slice(0, 200) : ''}`;
}

// IndexedDB, one object store keyed by the record's id.
export function openIdbStore(indexedDB) {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE, { keyPath: 'id' });
    req.onerror = () => reject(req.error);
    req.onsuccess = () => {
      const db = req.result;
      const run = (mode, fn) =>
        new Promise((res, rej) => {
          const tx = db.transaction(STORE, mode);
          const r = fn(tx.objectStore(STORE));
          tx.oncomplete = () => res(r?.result);
          tx.onerror = () => rej(tx.error);
          tx.onabort = () => rej(tx.error);
        });
      resolve({
        persistent: true,
        all: () => run('readonly', (s) => s.getAll()),
        put: (entry) => run('readwrite', (s) => s.put(entry)),
        delete: (id) => run('readwrite', (s) => s.delete(id)),
      });
    };
  });
}

// Used when the browser gives no IndexedDB: records then live as long as the page.
export function memoryStore() {
  const m = new Map();
  return {
    persistent: false,
    all: async () => [...m.values()].map((e) => structuredClone(e)),
    put: async (e) => void m.set(e.id, structuredClone(e)),
    delete: async (id) => void m.delete(id),
  };
}

export class Outbox {
  constructor({
    store,
    fetch,
    url = 'api/records',
    timeoutMs = 15000,
    onChange = () => {},
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (t) => clearTimeout(t),
  }) {
    Object.assign(this, { store, fetchFn: fetch, url, timeoutMs, onChange, setTimer, clearTimer });
    // id -> { id, serial, record, state, error, tries, createdAt, answer, url }; url only for
    // a report (the records go to this.url).
    this.entries = new Map();
    this.failures = 0;
    this.timer = null;
    this.nextAt = null;
    this.lastError = '';
    this.flushing = null;
    this.again = false;
  }

  // Takes up what an earlier page left waiting, and sends it.
  async load() {
    for (const e of await this.store.all()) {
      if (e.state !== 'refused') e.state = 'pending';
      this.entries.set(e.id, e);
    }
    this.onChange();
    this.kick();
  }

  get(id) {
    return this.entries.get(id);
  }

  counts() {
    const c = { pending: 0, sending: 0, saved: 0, refused: 0, reportsWaiting: 0 };
    for (const e of this.entries.values()) {
      c[e.state] = (c[e.state] ?? 0) + 1;
      if (e.url && (e.state === 'pending' || e.state === 'sending')) c.reportsWaiting += 1;
    }
    return c;
  }

  refused() {
    return [...this.entries.values()].filter((e) => e.state === 'refused');
  }

  // Keeps the record first, then sends it: once add() resolves, a closed tab loses nothing.
  // url: where a report goes instead of the records' endpoint.
  async add(record, { url } = {}) {
    const entry = {
      id: record.id,
      serial: record.serial,
      record,
      state: 'pending',
      error: '',
      tries: 0,
      createdAt: new Date().toISOString(),
      ...(url ? { url } : {}),
    };
    this.entries.set(entry.id, entry);
    try {
      await this.store.put(entry);
    } catch (err) {
      entry.error = `not kept in the browser: ${err?.message ?? err}`;
    }
    this.onChange();
    this.kick();
    return entry;
  }

  // Sends what waits, now (the pause after failures is dropped).
  kick() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    this.nextAt = null;
    if (this.flushing) {
      this.again = true;
      return this.flushing;
    }
    this.flushing = this.flush().finally(() => {
      this.flushing = null;
      if (this.again) {
        this.again = false;
        this.kick();
      }
    });
    return this.flushing;
  }

  async flush() {
    const queue = [...this.entries.values()]
      .filter((e) => e.state === 'pending')
      .sort((a, b) => a.createdAt.localeCompare(b.createdAt));
    let unreachable = false;
    const worker = async () => {
      while (!unreachable && queue.length > 0) {
        const entry = queue.shift();
        const r = await this.send(entry);
        if (r === 'retry') {
          unreachable = true;
          this.lastError = entry.error;
        }
      }
    };
    await Promise.all(Array.from({ length: CONCURRENCY }, worker));
    if (unreachable) {
      this.failures += 1;
      const wait = backoffMs(this.failures);
      this.nextAt = Date.now() + wait;
      this.timer = this.setTimer(() => {
        this.timer = null;
        this.kick();
      }, wait);
    } else {
      this.failures = 0;
      this.lastError = '';
    }
    this.onChange();
  }

  async send(entry) {
    entry.state = 'sending';
    entry.tries += 1;
    this.onChange();
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), this.timeoutMs);
    let status = 0;
    let text = '';
    try {
      const res = await this.fetchFn(entry.url ?? this.url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(entry.record),
        signal: controller.signal,
      });
      status = res.status;
      text = await res.text();
    } catch {
      entry.error = controller.signal.aborted
        ? 'the station server did not answer in time'
        : 'the station server cannot be reached';
    } finally {
      clearTimeout(timer);
    }
    const result = status === 0 ? 'retry' : outcome(status);
    if (result === 'saved') {
      let answer = null;
      try {
        answer = JSON.parse(text);
      } catch {
        answer = null;
      }
      Object.assign(entry, { state: 'saved', error: '', answer, status });
      // The server has it: the browser's copy is no longer needed.
      await this.store.delete(entry.id).catch(() => {});
    } else if (result === 'refused') {
      Object.assign(entry, { state: 'refused', error: refusalText(status, text), status });
      await this.store.put(entry).catch(() => {});
    } else {
      if (status !== 0) entry.error = `station server answered ${status}`;
      entry.state = 'pending';
      await this.store.put(entry).catch(() => {});
    }
    this.onChange();
    return result;
  }
}
