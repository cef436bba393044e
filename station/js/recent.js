// The records this station's page sent lately, kept in the browser: the shift's counters
// come from them, and they answer "did this unit pass before?" while the station server
// cannot be reached.
const KEY = 'kelpo-station-recent';
const KEEP = 2000;

export class Recent {
  constructor(storage = localStorage) {
    this.storage = storage;
    try {
      const list = JSON.parse(storage.getItem(KEY) ?? '[]');
      this.list = Array.isArray(list) ? list : [];
    } catch {
      this.list = [];
    }
  }

  // Keeps the essentials of a record the page made.
  add(record) {
    this.list.push({
      id: record.id,
      serial: record.serial,
      verdict: record.verdict,
      station: record.station,
      started_at: record.started_at,
      attempt: record.attempt ?? null,
    });
    if (this.list.length > KEEP) this.list.splice(0, this.list.length - KEEP);
    try {
      this.storage.setItem(KEY, JSON.stringify(this.list));
    } catch {
      // a full storage keeps the list of this page only
    }
  }

  // Whether this serial number passed on this station: { record } when it did, { record:
  // null } when it was tested here and never passed, { unknown: true } when it was never seen.
  passed(serial, station) {
    let seen = false;
    for (let i = this.list.length - 1; i >= 0; i--) {
      const r = this.list[i];
      if (r.serial !== serial || r.station !== station) continue;
      if (r.verdict === 'PASS') return { record: r };
      seen = true;
    }
    return seen ? { record: null } : { unknown: true };
  }

  // Counters of the units tested since the shift started (ISO time), on this station: each
  // unit counted once, by its latest verdict; first-pass yield is the share of units whose
  // first record in the shift passed.
  counts(since, station) {
    const units = new Map();
    for (const r of this.list) {
      if (r.station !== station || !r.started_at || r.started_at < since) continue;
      const u = units.get(r.serial) ?? { first: r.verdict, latest: r.verdict };
      u.latest = r.verdict;
      units.set(r.serial, u);
    }
    const all = [...units.values()];
    const passed = all.filter((u) => u.latest === 'PASS').length;
    const first = all.filter((u) => u.first === 'PASS').length;
    return {
      tested: all.length,
      passed,
      failed: all.length - passed,
      firstPassYield: all.length === 0 ? null : first / all.length,
    };
  }
}
