// The record of one unit's sequence as the station server stores it: who tested it where,
// what the node answered at each step, and the verdicts against the limits in force.
import { STEP_NAMES } from './contract.js';
import { recordVerdict, STEP_WORDS, unitVerdict } from './verdict.js';
import { PAGE_VERSION } from './version.js';

// Names the records carry for the sequence's steps (the page-server contract); the
// dashboard's histograms read some of them.
export { STEP_NAMES };

// The limit set a record names when the page was given none (not stored on the server).
export const LIMIT_SET = Object.freeze({ name: 'default', version: 0 });

// The record's id: made by the page, so that a retry is known as the same record. A page
// served over plain HTTP from another machine is not a secure context and has no
// crypto.randomUUID, but it does have getRandomValues: the same version 4 UUID from that.
export function newRecordId(c = globalThis.crypto) {
  if (typeof c.randomUUID === 'function') return c.randomUUID();
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The serial number a unit is keyed by: the one typed to program it, else the one read.
export function unitSerial(node) {
  const typed = (node.newSn ?? '').trim();
  if (typed !== '') return typed;
  const read = node.steps.find((s) => s.id === 'snRead');
  return read?.verdict !== 'error' && typeof read?.value === 'string' ? read.value.trim() : '';
}

// The pattern of a text that must come back exactly: its syntax characters escaped (never
// "-", which a u-flag RegExp refuses escaped outside a class).
export function exactPattern(text) {
  return `^${String(text).replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&')}$`;
}

function stepValue(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string') return v;
  return JSON.stringify(v);
}

function endTime(s) {
  if (!s.startedAt) return null;
  return new Date(Date.parse(s.startedAt) + (s.durationMs ?? 0)).toISOString();
}

// One record per finished sequence (and again after each retry, with every attempt in it).
// The finalize step is the operator's later click, not part of the sequence; steps the
// sequence never reached are kept as skipped.
export function buildUnitRecord(
  node,
  { id, station = '', operator = '', workOrder = '', limits = {}, limitSet = LIMIT_SET },
) {
  const step = (sid) => node.steps.find((s) => s.id === sid);
  const sp = step('snProgram');
  const fw = step('fw');
  const order = Object.keys(STEP_NAMES);
  const all = [...(node.history ?? []), ...node.steps]
    .filter((s) => s.id in STEP_NAMES)
    .map((s, i) => ({ s, i }))
    .sort(
      (x, y) => order.indexOf(x.s.id) - order.indexOf(y.s.id) || (x.s.attempt ?? 0) - (y.s.attempt ?? 0) || x.i - y.i,
    )
    .map((x) => x.s);
  const steps = all.map((s) => {
    const limit = s.limit ?? limits[s.id] ?? null;
    const range = limit?.kind === 'range';
    const note = s.verdict === 'not-run' ? 'not run: the sequence ended before this step' : (s.note ?? '');
    return {
      name: STEP_NAMES[s.id],
      value: stepValue(s.value),
      unit: s.unit || (range ? (limit.unit ?? '') : ''),
      low: range ? (limit.low ?? null) : null,
      high: range ? (limit.high ?? null) : null,
      pattern: limit?.kind === 'pattern' ? limit.pattern : limit?.kind === 'equals' ? exactPattern(limit.value) : null,
      verdict: STEP_WORDS[s.verdict] ?? 'ERROR',
      note,
      http_status: s.http?.status ?? null,
      body: s.http?.body ?? '',
      started_at: s.startedAt ?? null,
      ended_at: endTime(s),
      attempt: Math.max(1, s.attempt ?? 1),
    };
  });
  // The unit's verdict, by the page's one rule, from each step's latest attempt.
  const verdict = recordVerdict(unitVerdict(node.steps.filter((s) => s.id in STEP_NAMES)));
  const read = step('snRead');
  return {
    id,
    serial: unitSerial(node),
    station,
    operator,
    work_order: workOrder,
    node_address: node.address,
    firmware: fw?.verdict !== 'error' && typeof fw?.value === 'string' ? fw.value : '',
    sn_read: read?.verdict !== 'error' && typeof read?.value === 'string' ? read.value : '',
    sn_programmed: sp && sp.verdict !== 'skipped' && sp.verdict !== 'not-run' ? (node.newSn ?? '') : '',
    limit_set: { name: limitSet?.name ?? LIMIT_SET.name, version: limitSet?.version ?? LIMIT_SET.version },
    started_at: node.startedAt,
    ended_at: node.finishedAt,
    verdict,
    page_version: PAGE_VERSION,
    steps,
  };
}
