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

test('the unit record: keyed by the typed serial, else the one read; steps never reached are skipped', async () => {
  const { buildUnitRecord, unitSerial } = await import('../../../station/js/unitrecord.js');
  const node = newNode('10.0.0.7:3000');
  Object.assign(node, { state: 'service-ended', startedAt: '2026-12-17T10:00:00.000Z', finishedAt: '2026-12-17T10:00:02.000Z' });
  const st = (id) => node.steps.find((s) => s.id === id);
  Object.assign(st('ping'), { verdict: 'pass', value: 'OK', startedAt: '2026-12-17T10:00:00.100Z', durationMs: 5, http: { status: 200, body: '{"status":"OK"}' } });
  Object.assign(st('snRead'), { verdict: 'pass', value: '100200300', limit: DEFAULT_LIMITS.snRead });
  Object.assign(st('snProgram'), { verdict: 'skipped', note: 'no new serial number given' });
  Object.assign(st('snReadback'), { verdict: 'skipped' });
  Object.assign(st('fw'), { verdict: 'pass', value: '01.04' });
  Object.assign(st('wifi'), { verdict: 'error', note: 'Service ended', startedAt: '2026-12-17T10:00:01.000Z', durationMs: 800 });
  const rec = buildUnitRecord(node, { id: 'abcdef12', station: 's', operator: 'o', workOrder: 'w', limits: DEFAULT_LIMITS });
  assert.equal(rec.serial, '100200300');
  assert.equal(rec.sn_programmed, '');
  assert.equal(rec.verdict, 'FAIL');
  assert.deepEqual(rec.steps.map((s) => s.verdict), ['PASS', 'PASS', 'SKIP', 'SKIP', 'PASS', 'ERROR', 'SKIP', 'SKIP', 'SKIP', 'SKIP']);
  assert.equal(rec.steps.some((s) => s.name === 'finalize' || s.name === undefined), false, 'finalize is not part of the sequence');
  const wifi = rec.steps[5];
  assert.deepEqual([wifi.name, wifi.low, wifi.high, wifi.unit, wifi.ended_at], ['wifi_signal', -75, -10, 'dBm', '2026-12-17T10:00:01.800Z']);
  const temp = rec.steps[8];
  assert.deepEqual([temp.name, temp.started_at, temp.ended_at, temp.http_status, temp.value], ['temperature', null, null, null, null]);
  assert.match(temp.note, /^not run/);
  assert.deepEqual([rec.steps[0].http_status, rec.steps[0].body, rec.steps[0].ended_at], [200, '{"status":"OK"}', '2026-12-17T10:00:00.105Z']);

  node.newSn = ' 400500600 ';
  assert.equal(unitSerial(node), '400500600');
  st('snRead').verdict = 'error';
  node.newSn = '';
  assert.equal(unitSerial(node), '', 'nothing read and nothing typed: no key');

  // Passing needs every step run to pass; skipped programming does not fail a unit.
  for (const s of node.steps) Object.assign(s, { verdict: 'pass', value: s.value ?? 1 });
  Object.assign(st('snProgram'), { verdict: 'skipped' });
  Object.assign(st('snReadback'), { verdict: 'skipped' });
  st('snRead').value = '100200300';
  assert.equal(buildUnitRecord(node, { id: 'abcdef12' }).verdict, 'PASS');
  st('clock').value = Infinity;
  assert.equal(buildUnitRecord(node, { id: 'abcdef12' }).steps[9].value, null);
});

test('the outbox: which answers are final, the pause between retries, the refusal shown', async () => {
  const { backoffMs, BACKOFF, outcome, refusalText } = await import('../../../station/js/outbox.js');
  const cases = [[201, 'saved'], [200, 'saved'], [400, 'refused'], [413, 'refused'], [415, 'refused'], [422, 'refused'], [404, 'refused'],
    [408, 'retry'], [429, 'retry'], [500, 'retry'], [503, 'retry'], [302, 'retry']];
  for (const [status, want] of cases) assert.equal(outcome(status), want, String(status));
  assert.equal(backoffMs(0), 0);
  assert.equal(backoffMs(1, () => 1), BACKOFF.firstMs);
  assert.equal(backoffMs(3, () => 1), 4 * BACKOFF.firstMs);
  assert.equal(backoffMs(30, () => 1), BACKOFF.maxMs);
  assert.equal(backoffMs(30, () => 0), 0.8 * BACKOFF.maxMs);
  assert.equal(refusalText(422, '{"error":"serial is too long","field":"serial"}'), 'serial is too long (serial)');
  assert.equal(refusalText(413, '<html>too big</html>'), '413: <html>too big</html>');
});

test('limit lines fall inside their bin, or at the edge when off the scale', async () => {
  const { binPosition } = await import('../../../station/js/dashboard.js');
  const bins = [{ low: -90, high: -80 }, { low: -80, high: -60 }, { low: -60, high: -40 }];
  assert.deepEqual(binPosition(bins, -90), { at: 0, clamped: false });
  assert.deepEqual(binPosition(bins, -75), { at: 1.25, clamped: false });
  assert.deepEqual(binPosition(bins, -40), { at: 3, clamped: false });
  assert.deepEqual(binPosition(bins, -100), { at: 0, clamped: true });
  assert.deepEqual(binPosition(bins, 0), { at: 3, clamped: true });
  assert.equal(binPosition([], 1), null);
});

test('record ids: random version 4 UUIDs, also where the page has no crypto.randomUUID', async () => {
  const { newRecordId } = await import('../../../station/js/unitrecord.js');
  const { webcrypto } = await import('node:crypto');
  const plain = { getRandomValues: (a) => webcrypto.getRandomValues(a) };
  const ids = new Set();
  for (let i = 0; i < 200; i++) {
    const id = newRecordId(plain);
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    ids.add(id);
  }
  assert.equal(ids.size, 200);
  assert.equal(newRecordId({ randomUUID: () => 'from-randomUUID' }), 'from-randomUUID');
});
