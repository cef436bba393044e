// The one rule for a unit's verdict, used by the run screen, the record sent to the station
// server and the history. A unit passes only when every step of its sequence ran and passed
// (a step skipped on purpose, with its reason, does not count against it): a step that
// never ran proves nothing, so it cannot make a PASS.

import { RECORD_VERDICTS } from './contract.js';

// Step verdicts as the page keeps them, and the words the records and history use.
export const STEP_WORDS = Object.freeze({
  pass: 'PASS',
  fail: 'FAIL',
  error: 'ERROR',
  skipped: 'SKIP',
  'not-run': 'SKIP',
  running: 'ERROR',
});

// The unit's verdict from each step's latest result: null while a step still runs, FAIL
// when a measurement is out of its limits, ERROR when a step got no answer or never ran,
// else PASS. Steps are { verdict } with the page's step verdicts.
export function unitVerdict(steps) {
  if (steps.some((s) => s.verdict === 'running')) return null;
  if (steps.some((s) => s.verdict === 'fail')) return 'FAIL';
  if (steps.some((s) => s.verdict === 'error' || s.verdict === 'not-run')) return 'ERROR';
  if (!steps.some((s) => s.verdict === 'pass')) return 'ERROR';
  return 'PASS';
}

// The verdict a record stores: the unit's own (PASS, FAIL, ERROR), and ERROR for a unit
// that has none because it never ended (a sequence cut off while a step ran).
export function recordVerdict(verdict) {
  return RECORD_VERDICTS.includes(verdict) ? verdict : 'ERROR';
}

// The CSS class of a verdict word (PASS, FAIL, ERROR, SKIP).
export function verdictClass(word) {
  return `v-${String(word).toLowerCase()}`;
}
