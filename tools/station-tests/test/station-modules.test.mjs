// The page's own modules where they decide something: verdicts, stored limits, the record.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_LIMITS, judge, loadLimits, saveLimits, STORAGE_KEY } from '../../../station/js/limits.js';
import { buildRecord, toJUnit, xmlEscape } from '../../../station/js/record.js';
import { newNode } from '../../../station/js/sequence.js';

class MemoryStorage {
  constructor(entries = {}) {
    this.m = new Map(Object.entries(entries));
  }
  getItem(k) {
    return this.m.has(k) ? this.m.get(k) : null;
  }
  setItem(k, v) {
    this.m.set(k, String(v));
  }
}

test('verdicts against range and pattern limits', () => {
  const range = { kind: 'range', low: -75, high: -10, unit: 'dBm' };
  const cases = [
    [range, -75, 'pass'], [range, -10, 'pass'], [range, -76, 'fail'], [range, -9, 'fail'],
    [range, '-45', 'fail'], [range, undefined, 'fail'], [range, NaN, 'fail'],
    [{ kind: 'range', low: null, high: 5, unit: '' }, -1e9, 'pass'],
    [{ kind: 'pattern', pattern: '^WIFI$' }, 'WIFI', 'pass'], [{ kind: 'pattern', pattern: '^WIFI$' }, 'wifi', 'fail'],
    [{ kind: 'pattern', pattern: '^[0-9]{9}$' }, 'error - fix regex', 'fail'],
    [{ kind: 'pattern', pattern: '([' }, 'x', 'fail'],
  ];
  for (const [limit, value, verdict] of cases) assert.equal(judge(limit, value).verdict, verdict, `${JSON.stringify(limit)} ${value}`);
  assert.match(judge({ kind: 'pattern', pattern: '([' }, 'x').note, /not valid/);
});

test('stored limits: edits survive, damaged or foreign entries fall back to the defaults', () => {
  const s = new MemoryStorage();
  const limits = loadLimits(s);
  limits.wifi.low = -40;
  limits.fw.pattern = '^1\\.2$';
  saveLimits(s, limits);
  const again = loadLimits(s);
  assert.equal(again.wifi.low, -40);
  assert.equal(again.fw.pattern, '^1\\.2$');
  assert.equal(again.wifi.kind, 'range');
  assert.deepEqual(loadLimits(new MemoryStorage({ [STORAGE_KEY]: '{not json' })), structuredClone(DEFAULT_LIMITS));
  const odd = loadLimits(new MemoryStorage({ [STORAGE_KEY]: JSON.stringify({ wifi: { low: 'abc', kind: 'pattern' }, nope: {}, temp: null }) }));
  assert.equal(odd.wifi.kind, 'range', 'the kind of a limit is not taken from storage');
  assert.equal(odd.wifi.low, null);
  assert.deepEqual(odd.temp, DEFAULT_LIMITS.temp);
  assert.equal('nope' in odd, false);
});

test('JUnit XML escapes what the node sent', () => {
  assert.equal(xmlEscape('a<b>&"\'\u0001\u0007c'), 'a&lt;b&gt;&amp;&quot;&apos;c');
  const node = newNode('10.0.0.1:3000');
  node.state = 'failed';
  Object.assign(node.steps[1], { verdict: 'fail', value: '<x>&"', note: 'does not match ^[0-9]{9}$', durationMs: 12 });
  Object.assign(node.steps[0], { verdict: 'pass', value: 'OK', durationMs: 3 });
  Object.assign(node.steps[2], { verdict: 'skipped', note: 'no new serial number given' });
  Object.assign(node.steps[3], { verdict: 'error', note: 'Timed out' });
  const xml = toJUnit(buildRecord([node], { limits: DEFAULT_LIMITS, bleAddress: '', station: {} }));
  assert.match(xml, /<testsuites name="kelpo station" tests="4" failures="1" errors="1" skipped="1" time="0.015">/);
  assert.match(xml, /value: &lt;x&gt;&amp;&quot;/);
  assert.doesNotMatch(xml, /<x>/);
  assert.match(xml, /<skipped message="no new serial number given"\/>/);
  assert.match(xml, /<error message="Timed out" type="transport">/);
});
