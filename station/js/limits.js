// Limits of each step and the verdict of a value against them. Limits are kept in the
// browser's storage so an operator's edits survive a reload.

export const STORAGE_KEY = 'kelpo-station-limits';

// kind "range": low and high inclusive, either may be null (open). kind "pattern": a
// regular expression the whole text must match.
export const DEFAULT_LIMITS = Object.freeze({
  ping: { kind: 'pattern', pattern: '^OK$', unit: '' },
  snRead: { kind: 'pattern', pattern: '^[0-9]{9}$', unit: '' },
  fw: { kind: 'pattern', pattern: '^[0-9]+(\\.[0-9]+)+$', unit: '' },
  wifi: { kind: 'range', low: -75, high: -10, unit: 'dBm' },
  connectivity: { kind: 'pattern', pattern: '^WIFI$', unit: '' },
  ble: { kind: 'range', low: -90, high: 0, unit: 'dBm' },
  temp: { kind: 'range', low: 5, high: 50, unit: '°C' },
  clock: { kind: 'range', low: -2, high: 2, unit: 's' },
});

export function loadLimits(storage) {
  const limits = structuredClone(DEFAULT_LIMITS);
  let saved = null;
  try {
    saved = JSON.parse(storage?.getItem(STORAGE_KEY) ?? 'null');
  } catch {
    saved = null; // a damaged entry falls back to the defaults
  }
  if (saved && typeof saved === 'object') {
    for (const [id, limit] of Object.entries(saved)) {
      if (!(id in limits) || !limit || typeof limit !== 'object') continue;
      const base = limits[id];
      if (base.kind === 'range') {
        base.low = toBound(limit.low);
        base.high = toBound(limit.high);
      } else if (typeof limit.pattern === 'string') {
        base.pattern = limit.pattern;
      }
    }
  }
  return limits;
}

export function saveLimits(storage, limits) {
  storage.setItem(STORAGE_KEY, JSON.stringify(limits));
}

function toBound(v) {
  if (v === null || v === undefined || v === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}

export function parseBound(text) {
  return toBound(typeof text === 'string' ? text.trim() : text);
}

// { verdict: "pass" | "fail", note }.
export function judge(limit, value) {
  if (limit.kind === 'range') {
    if (typeof value !== 'number' || !Number.isFinite(value)) {
      return { verdict: 'fail', note: 'not a number' };
    }
    if (limit.low !== null && value < limit.low) return { verdict: 'fail', note: `below ${limit.low}` };
    if (limit.high !== null && value > limit.high) return { verdict: 'fail', note: `above ${limit.high}` };
    return { verdict: 'pass', note: '' };
  }
  let re;
  try {
    re = new RegExp(limit.pattern, 'u');
  } catch {
    return { verdict: 'fail', note: `limit pattern is not valid: ${limit.pattern}` };
  }
  return re.test(String(value)) ? { verdict: 'pass', note: '' } : { verdict: 'fail', note: `does not match ${limit.pattern}` };
}

export function describeLimit(limit) {
  if (!limit) return '';
  if (limit.kind === 'range') {
    const low = limit.low === null ? '−∞' : String(limit.low);
    const high = limit.high === null ? '+∞' : String(limit.high);
    return `${low} … ${high}${limit.unit ? ' ' + limit.unit : ''}`;
  }
  return `/${limit.pattern}/`;
}
