// Limits of each step and the verdict of a value against them. The limits in force are a
// named, versioned limit set kept by the station server; the page only falls back on the
// built-in set below when the server has none to give.
import { DEFAULT_ATTEMPTS, DEFAULT_LIMITS } from './contract.js';

// The built-in limits and attempts come from the page-server contract (station/contract.json).
// kind "range": low and high inclusive, both required. kind "pattern": a regular
// expression the whole text must match (run as JavaScript RegExp with the u flag), and
// "text", the same rule in words for the operator.
export { DEFAULT_ATTEMPTS, DEFAULT_LIMITS };

// The set the page runs with when the server gives none (version 0: not stored).
export const BUILT_IN_SET = Object.freeze({ name: 'default', version: 0, limits: DEFAULT_LIMITS });

// A bound as typed: a number, or null when blank or not a number. Blank is never "open":
// validateLimits refuses it.
export function parseBound(text) {
  const t = typeof text === 'string' ? text.trim() : text;
  if (t === null || t === undefined || t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

// Whether a pattern compiles as the page runs it; the error text when not.
export function patternError(pattern) {
  if (typeof pattern !== 'string' || pattern === '') return 'a pattern is required';
  try {
    new RegExp(pattern, 'u');
    return null;
  } catch (err) {
    return `the pattern does not compile: ${err.message}`;
  }
}

// Every fault of a limit set as [{ field: "wifi.low", message }]; empty when it may be saved.
// The station server applies the same rules (and refuses what RE2 cannot compile).
export function validateLimits(limits) {
  const faults = [];
  const bad = (field, message) => faults.push({ field, message });
  for (const [id, l] of Object.entries(limits ?? {})) {
    if (!l || typeof l !== 'object') {
      bad(id, 'a limit is required');
      continue;
    }
    if (l.kind === 'range') {
      for (const b of ['low', 'high']) {
        if (typeof l[b] !== 'number' || !Number.isFinite(l[b]))
          bad(`${id}.${b}`, `${b} must be a number (a blank bound is not allowed)`);
      }
      if (typeof l.low === 'number' && typeof l.high === 'number' && l.low > l.high)
        bad(`${id}.low`, 'low must not be above high');
    } else if (l.kind === 'pattern') {
      const e = patternError(l.pattern);
      if (e) bad(`${id}.pattern`, e);
      if (typeof l.text !== 'string' || l.text.trim() === '')
        bad(`${id}.text`, 'say what the pattern accepts in words');
    } else {
      bad(`${id}.kind`, 'kind must be range or pattern');
    }
    const a = l.attempts ?? DEFAULT_ATTEMPTS;
    if (!Number.isInteger(a) || a < 1 || a > 10) bad(`${id}.attempts`, 'attempts must be a whole number from 1 to 10');
  }
  return faults;
}

// { verdict: "pass" | "fail", note }.
export function judge(limit, value) {
  if (!limit) return { verdict: 'fail', note: 'no limit for this step' };
  if (limit.kind === 'equals') {
    return value === limit.value ? { verdict: 'pass', note: '' } : { verdict: 'fail', note: `expected ${limit.value}` };
  }
  if (limit.kind === 'range') {
    if (typeof value !== 'number' || !Number.isFinite(value)) {
      return { verdict: 'fail', note: 'not a number' };
    }
    if (typeof limit.low === 'number' && value < limit.low) return { verdict: 'fail', note: `below ${limit.low}` };
    if (typeof limit.high === 'number' && value > limit.high) return { verdict: 'fail', note: `above ${limit.high}` };
    return { verdict: 'pass', note: '' };
  }
  let re;
  try {
    re = new RegExp(limit.pattern, 'u');
  } catch {
    return { verdict: 'fail', note: `limit pattern is not valid: ${limit.pattern}` };
  }
  return re.test(String(value))
    ? { verdict: 'pass', note: '' }
    : { verdict: 'fail', note: `is not ${describeLimit(limit)}` };
}

// The limit in words, as the operator reads it.
export function describeLimit(limit) {
  if (!limit) return '';
  if (limit.kind === 'equals') return `exactly ${limit.value}`;
  if (limit.kind === 'range') {
    const low = typeof limit.low === 'number' ? String(limit.low) : '−∞';
    const high = typeof limit.high === 'number' ? String(limit.high) : '+∞';
    return `${low} … ${high}${limit.unit ? ' ' + limit.unit : ''}`;
  }
  return limit.text && limit.text.trim() !== '' ? limit.text : 'matches the set pattern';
}

// The limits of a set as the server gives them, over the built-in ones for any step the
// set leaves out.
export function limitsOf(set) {
  const limits = structuredClone(DEFAULT_LIMITS);
  for (const [id, l] of Object.entries(set?.limits ?? {})) {
    if (id in limits && l && typeof l === 'object') limits[id] = { ...limits[id], ...l };
  }
  return limits;
}
