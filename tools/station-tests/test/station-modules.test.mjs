// The page's own modules where they decide something: verdicts, stored limits, the record.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_LIMITS, describeLimit, judge, limitsOf, validateLimits } from '../../../station/js/limits.js';
import { normalizeAddress } from '../../../station/js/api.js';
import { buildRecord, toJUnit, xmlEscape } from '../../../station/js/record.js';
import { newNode } from '../../../station/js/sequence.js';
import { PAGE_VERSION, versionNotice } from '../../../station/js/version.js';

test('verdicts against range and pattern limits', () => {
  const range = { kind: 'range', low: -75, high: -10, unit: 'dBm' };
  const cases = [
    [range, -75, 'pass'],
    [range, -10, 'pass'],
    [range, -76, 'fail'],
    [range, -9, 'fail'],
    [range, '-45', 'fail'],
    [range, undefined, 'fail'],
    [range, NaN, 'fail'],
    [{ kind: 'range', low: null, high: 5, unit: '' }, -1e9, 'pass'],
    [{ kind: 'pattern', pattern: '^WIFI$' }, 'WIFI', 'pass'],
    [{ kind: 'pattern', pattern: '^WIFI$' }, 'wifi', 'fail'],
    [{ kind: 'pattern', pattern: '^[0-9]{9}$' }, 'error - fix regex', 'fail'],
    [{ kind: 'pattern', pattern: '([' }, 'x', 'fail'],
  ];
  for (const [limit, value, verdict] of cases)
    assert.equal(judge(limit, value).verdict, verdict, `${JSON.stringify(limit)} ${value}`);
  assert.match(judge({ kind: 'pattern', pattern: '([' }, 'x').note, /not valid/);
  // The number programmed is compared as text, whatever characters it holds.
  assert.deepEqual(judge({ kind: 'equals', value: 'KTV6-12AB' }, 'KTV6-12AB'), { verdict: 'pass', note: '' });
  assert.deepEqual(judge({ kind: 'equals', value: 'KTV6-12AB' }, '612'), {
    verdict: 'fail',
    note: 'expected KTV6-12AB',
  });
  // A serial number with a dash passes the default serial number limit.
  for (const sn of ['KTV6-12AB', '100116001']) assert.equal(judge(DEFAULT_LIMITS.snRead, sn).verdict, 'pass', sn);
  assert.equal(judge(DEFAULT_LIMITS.snRead, '-KTV6').verdict, 'fail');
  // A pattern failure is told in words, not as the raw pattern.
  assert.equal(judge(DEFAULT_LIMITS.fw, 'v1').note, 'is not numbers separated by full stops');
});

test('limit sets: what an edit may save, and limits shown in words', () => {
  assert.deepEqual(validateLimits(structuredClone(DEFAULT_LIMITS)), []);
  const cases = [
    ['blank low bound', { wifi: { kind: 'range', low: null, high: -10 } }, 'wifi.low'],
    ['text bound', { wifi: { kind: 'range', low: 'abc', high: -10 } }, 'wifi.low'],
    ['low above high', { temp: { kind: 'range', low: 60, high: 50 } }, 'temp.low'],
    ['pattern that does not compile', { fw: { kind: 'pattern', pattern: '([', text: 'x' } }, 'fw.pattern'],
    ['escape JavaScript refuses with u', { fw: { kind: 'pattern', pattern: '^a\\-b$', text: 'x' } }, 'fw.pattern'],
    ['empty pattern', { fw: { kind: 'pattern', pattern: '', text: 'x' } }, 'fw.pattern'],
    ['pattern without words', { fw: { kind: 'pattern', pattern: '^1$', text: ' ' } }, 'fw.text'],
    ['attempts out of range', { wifi: { kind: 'range', low: 1, high: 2, attempts: 0 } }, 'wifi.attempts'],
    ['unknown kind', { wifi: { kind: 'between', low: 1, high: 2 } }, 'wifi.kind'],
  ];
  for (const [name, limits, field] of cases) {
    assert.deepEqual(
      validateLimits(limits).map((f) => f.field),
      [field],
      name,
    );
  }
  assert.equal(describeLimit(DEFAULT_LIMITS.wifi), '-75 … -10 dBm');
  assert.equal(describeLimit(DEFAULT_LIMITS.ping), 'OK');
  assert.equal(describeLimit({ kind: 'equals', value: 'KTV6-12AB' }), 'exactly KTV6-12AB');
  // A set's limits over the built-in ones; what it names replaces them whole.
  const l = limitsOf({
    name: 'KTV6',
    version: 3,
    limits: { wifi: { kind: 'range', low: -60, high: -20, unit: 'dBm' }, odd: { kind: 'range' } },
  });
  assert.deepEqual([l.wifi.low, l.wifi.high, l.temp.low, 'odd' in l], [-60, -20, 5, false]);
});

test('node addresses: one spelling per node, and a clear refusal', () => {
  const same = [
    '127.0.0.1:3000',
    'http://127.0.0.1:3000/',
    'HTTP://127.0.0.1:3000',
    ' 127.000.000.001:3000 ',
    '127.0.0.1',
  ];
  for (const a of same) assert.deepEqual(normalizeAddress(a), { address: '127.0.0.1:3000' }, a);
  assert.deepEqual(normalizeAddress('Node-7.LINE:3001'), { address: 'node-7.line:3001' });
  assert.deepEqual(normalizeAddress('[::1]:3000'), { address: '[::1]:3000' });
  assert.deepEqual(normalizeAddress('https://node.line:8443/'), { address: 'https://node.line:8443' });
  for (const [text, why] of [
    ['', /type a node address/],
    ['ftp://x:1', /only http/],
    ['127.0.0.1:70000', /not an address|out of range/],
    ['127.0.0.1:', /no port/],
    ['x:3000/path', /no path/],
    ['http://u:p@x:3000', /user name/],
    ['a b:3000', /not an address/],
  ]) {
    assert.match(normalizeAddress(text).error ?? '', why, text);
  }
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
  Object.assign(node, {
    state: 'service-ended',
    startedAt: '2026-12-17T10:00:00.000Z',
    finishedAt: '2026-12-17T10:00:02.000Z',
  });
  const st = (id) => node.steps.find((s) => s.id === id);
  Object.assign(st('ping'), {
    verdict: 'pass',
    value: 'OK',
    startedAt: '2026-12-17T10:00:00.100Z',
    durationMs: 5,
    http: { status: 200, body: '{"status":"OK"}' },
  });
  Object.assign(st('snRead'), { verdict: 'pass', value: '100200300', limit: DEFAULT_LIMITS.snRead });
  Object.assign(st('snProgram'), { verdict: 'skipped', note: 'no new serial number given' });
  Object.assign(st('snReadback'), { verdict: 'skipped' });
  Object.assign(st('fw'), { verdict: 'pass', value: '01.04' });
  Object.assign(st('wifi'), {
    verdict: 'error',
    note: 'Service ended',
    startedAt: '2026-12-17T10:00:01.000Z',
    durationMs: 800,
  });
  const rec = buildUnitRecord(node, {
    id: 'abcdef12',
    station: 's',
    operator: 'o',
    workOrder: 'w',
    limits: DEFAULT_LIMITS,
  });
  assert.equal(rec.serial, '100200300');
  assert.equal(rec.sn_programmed, '');
  assert.equal(rec.verdict, 'ERROR');
  assert.deepEqual(
    rec.steps.map((s) => s.verdict),
    ['PASS', 'PASS', 'SKIP', 'SKIP', 'PASS', 'ERROR', 'SKIP', 'SKIP', 'SKIP', 'SKIP'],
  );
  assert.equal(
    rec.steps.some((s) => s.name === 'finalize' || s.name === undefined),
    false,
    'finalize is not part of the sequence',
  );
  const wifi = rec.steps[5];
  assert.deepEqual(
    [wifi.name, wifi.low, wifi.high, wifi.unit, wifi.ended_at],
    ['wifi_signal', -75, -10, 'dBm', '2026-12-17T10:00:01.800Z'],
  );
  const temp = rec.steps[8];
  assert.deepEqual(
    [temp.name, temp.started_at, temp.ended_at, temp.http_status, temp.value],
    ['temperature', null, null, null, null],
  );
  assert.match(temp.note, /^not run/);
  assert.deepEqual(
    [rec.steps[0].http_status, rec.steps[0].body, rec.steps[0].ended_at],
    [200, '{"status":"OK"}', '2026-12-17T10:00:00.105Z'],
  );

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
  const cases = [
    [201, 'saved'],
    [200, 'saved'],
    [400, 'refused'],
    [413, 'refused'],
    [415, 'refused'],
    [422, 'refused'],
    [404, 'refused'],
    [401, 'retry'],
    [403, 'retry'],
    [408, 'retry'],
    [429, 'retry'],
    [500, 'retry'],
    [503, 'retry'],
    [302, 'retry'],
  ];
  for (const [status, want] of cases) assert.equal(outcome(status), want, String(status));
  assert.equal(backoffMs(0), 0);
  assert.equal(
    backoffMs(1, () => 1),
    BACKOFF.firstMs,
  );
  assert.equal(
    backoffMs(3, () => 1),
    4 * BACKOFF.firstMs,
  );
  assert.equal(
    backoffMs(30, () => 1),
    BACKOFF.maxMs,
  );
  assert.equal(
    backoffMs(30, () => 0),
    0.8 * BACKOFF.maxMs,
  );
  assert.equal(refusalText(422, '{"error":"serial is too long","field":"serial"}'), 'serial is too long (serial)');
  assert.equal(refusalText(413, '<html>too big</html>'), '413: <html>too big</html>');
});

test('the outbox sends a report to its own endpoint and keeps it, like a record, through an ended session', async () => {
  const { memoryStore, Outbox } = await import('../../../station/js/outbox.js');
  const sent = [];
  let status = 401;
  const outbox = new Outbox({
    store: memoryStore(),
    fetch: async (url, init) => {
      sent.push([url, JSON.parse(init.body).id]);
      return { status, text: async () => '{}' };
    },
    setTimer: () => 0,
    clearTimer: () => {},
  });
  // Until every send asked for has ended.
  const idle = async () => {
    while (outbox.flushing) await outbox.flushing;
  };
  await outbox.add({ id: 'rec-00000001', serial: 'KTV6-1' });
  await outbox.add({ id: 'fin-00000001', serial: 'KTV6-1', verdict: 'pass' }, { url: 'api/finalize-results' });
  await idle();
  assert.equal(outbox.counts().reportsWaiting, 1, 'the 401 keeps the report waiting');
  assert.equal(outbox.get('fin-00000001').state, 'pending');
  status = 201;
  outbox.kick();
  await idle();
  assert.deepEqual(sent.slice(-2).sort(), [
    ['api/finalize-results', 'fin-00000001'],
    ['api/records', 'rec-00000001'],
  ]);
  assert.deepEqual(
    [outbox.get('fin-00000001').state, outbox.get('rec-00000001').state, outbox.counts().reportsWaiting],
    ['saved', 'saved', 0],
  );
});

test('limit lines fall inside their bin, or at the edge when off the scale', async () => {
  const { binPosition } = await import('../../../station/js/dashboard.js');
  const bins = [
    { low: -90, high: -80 },
    { low: -80, high: -60 },
    { low: -60, high: -40 },
  ];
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

test('the page names a server of another version, and only then', () => {
  assert.equal(versionNotice(PAGE_VERSION, PAGE_VERSION), '');
  assert.equal(versionNotice('0.1.0', undefined), '');
  assert.equal(versionNotice('0.1.0', ''), '');
  assert.match(versionNotice('0.1.0', '0.2.0'), /page is version 0\.1\.0, the station server version 0\.2\.0: reload/);
});

test('one verdict rule for the run screen, the record and the export: a step that never ran makes no PASS', async () => {
  const { unitVerdict, recordVerdict } = await import('../../../station/js/verdict.js');
  const { buildUnitRecord } = await import('../../../station/js/unitrecord.js');
  const { nodeVerdict } = await import('../../../station/js/record.js');
  const { slotVerdict } = await import('../../../station/js/slots.js');
  const all = (v) => ['ping', 'snRead', 'fw', 'wifi'].map((id) => ({ id, verdict: v }));
  const cases = [
    ['every step passed', all('pass'), 'PASS'],
    ['programming skipped on purpose', [...all('pass'), { id: 'snProgram', verdict: 'skipped' }], 'PASS'],
    ['a step never ran', [...all('pass'), { id: 'clock', verdict: 'not-run' }], 'ERROR'],
    ['a step got no answer', [...all('pass'), { id: 'temp', verdict: 'error' }], 'ERROR'],
    [
      'a measurement out of limits beside a step with no answer',
      [...all('error'), { id: 'wifi', verdict: 'fail' }],
      'FAIL',
    ],
    ['nothing ran at all', all('not-run'), 'ERROR'],
    ['only skips', all('skipped'), 'ERROR'],
    ['a step still running', [...all('pass'), { id: 'clock', verdict: 'running' }], null],
  ];
  // A unit cut off while a step ran has no verdict of its own: its record says ERROR.
  assert.equal(recordVerdict(unitVerdict(cases.at(-1)[1])), 'ERROR');
  for (const [name, steps, want] of cases) {
    assert.equal(unitVerdict(steps), want, name);
    if (want === null) continue;
    // The same unit on a node, as the page, the record and the export see it.
    const node = newNode('10.0.0.9:3000', 'KTV6-0009');
    node.state = 'failed';
    for (const s of node.steps) if (s.id !== 'finalize') s.verdict = 'skipped';
    for (const s of steps) node.steps.find((x) => x.id === s.id).verdict = s.verdict;
    assert.equal(slotVerdict({ phase: 'verdict', node }), want, `${name}: run screen`);
    assert.equal(buildUnitRecord(node, { id: 'x' }).verdict, want, `${name}: record`);
    assert.equal(nodeVerdict(node), want.toLowerCase(), `${name}: export`);
  }
});

test('slots: where a scan goes, what each key does on the selected slot, and why it cannot', async () => {
  const { keyAction, newSlot, slotForScan, slotOfFixture } = await import('../../../station/js/slots.js');
  const { DEFAULT_LIMITS: limits } = await import('../../../station/js/limits.js');
  const slots = ['A1', '', 'A3'].map((fixture, i) =>
    newSlot({ name: `Slot ${i + 1}`, address: `10.0.0.${i + 1}:3000`, fixture }, i),
  );
  const [s1, s2, s3] = slots;
  const holding = (slot, verdicts, phase = 'verdict') => {
    slot.phase = phase;
    slot.node.newSn = `KTV6-000${slot.index + 1}`;
    slot.node.state = 'failed';
    for (const s of slot.node.steps) s.verdict = s.id === 'finalize' ? 'not-run' : (verdicts[s.id] ?? 'pass');
    for (const s of slot.node.steps) s.attempt = s.verdict === 'not-run' ? 0 : 1;
  };
  assert.equal(slotForScan(slots).slot, s1, 'the lowest free slot');
  assert.equal(slotForScan(slots, { selected: s3 }).slot, s3, 'the selected slot when free');
  assert.equal(slotForScan(slots, { fixture: slotOfFixture(slots, 'A3'), selected: s2 }).slot, s3, 'the fixture first');
  assert.equal(slotOfFixture(slots, ''), null, 'a slot without a fixture is never named by an empty scan');
  holding(s1, {});
  holding(s2, { wifi: 'fail' });
  assert.equal(slotForScan(slots, { selected: s1 }).slot, s3, 'a slot holding a verdict is not free');
  assert.match(slotForScan(slots, { fixture: s1 }).error, /^Slot 1 still holds unit KTV6-0001 \(PASS\)/);
  holding(s3, {}, 'running');
  assert.match(slotForScan(slots).error, /^No free slot/);
  assert.match(slotForScan([]).error, /no slots yet/);

  const cases = [
    [s1, 'F8', { act: 'finalize' }],
    [s1, 'F9', { why: 'Slot 1: unit KTV6-0001 passed; nothing to retry. Press F8 to finalize.' }],
    [s1, 'Escape', { act: 'set-aside' }],
    [s2, 'F8', { act: 'override' }],
    [s2, 'F9', { act: 'retry', step: 'wifi' }],
    [s3, 'F8', { why: 'Slot 3 is still testing unit KTV6-0003: wait for its verdict.' }],
    [null, 'F8', { why: 'No slot is selected: press its number to select one.' }],
  ];
  for (const [slot, key, want] of cases) {
    const got = keyAction(slot, key, limits);
    assert.deepEqual(got.step ? { ...got, step: got.step.id } : got, want, `${slot?.name} ${key}`);
  }
  s3.phase = 'empty';
  assert.deepEqual(keyAction(s3, 'Escape', limits), { why: 'Slot 3 holds no unit.' });
  s2.node.state = 'stopped';
  assert.match(keyAction(s2, 'F8', limits).why, /the node does not answer/);
});

test("the shift's counters: each unit once by its latest verdict, first-pass yield by its first", async () => {
  const { Recent } = await import('../../../station/js/recent.js');
  const memory = new Map();
  const storage = { getItem: (k) => memory.get(k) ?? null, setItem: (k, v) => memory.set(k, v) };
  const recent = new Recent(storage);
  const at = (h) => `2026-03-02T${String(h).padStart(2, '0')}:00:00Z`;
  for (const [serial, verdict, hour, station] of [
    ['KTV6-1', 'PASS', 6, 'st-1'], // before the shift
    ['KTV6-2', 'FAIL', 8, 'st-1'],
    ['KTV6-2', 'PASS', 9, 'st-1'], // passed on its second attempt
    ['KTV6-3', 'PASS', 8, 'st-1'],
    ['KTV6-4', 'ERROR', 8, 'st-1'], // cut off: not a pass
    ['KTV6-5', 'PASS', 8, 'st-2'], // another station
  ])
    recent.add({ id: `${serial}-${hour}`, serial, verdict, station, started_at: at(hour) });
  assert.deepEqual(recent.counts(at(7), 'st-1'), { tested: 3, passed: 2, failed: 1, firstPassYield: 1 / 3 });
  assert.deepEqual(recent.counts(at(10), 'st-1'), { tested: 0, passed: 0, failed: 0, firstPassYield: null });
  // Kept in the storage: a reload counts the same.
  assert.deepEqual(new Recent(storage).counts(at(7), 'st-1'), recent.counts(at(7), 'st-1'));
  // "Did it pass here before?" from the same list, for the server that cannot be reached.
  assert.equal(recent.passed('KTV6-2', 'st-1').record.verdict, 'PASS');
  assert.deepEqual(recent.passed('KTV6-4', 'st-1'), { record: null });
  assert.deepEqual(recent.passed('KTV6-5', 'st-1'), { unknown: true });
});

test('a node stops the sequence after two time-outs in a row, not after two apart', async () => {
  const { runSequence, STOPPED_NOTE } = await import('../../../station/js/sequence.js');
  const { DEFAULT_LIMITS: limits } = await import('../../../station/js/limits.js');
  const ANSWERS = {
    '/_ping': { status: 'OK' },
    '/sn': { sn: 'KTV6-0042', status: 'OK' },
    '/fw': { fwVersion: '1.4.2', status: 'OK' },
    '/test/wifi': { status: 'OK', wifi: -48 },
    '/configurations/connectivity': { connectivityMode: 'WIFI', status: 'OK' },
    '/test/ble': { signalDb: -61, status: 'OK' },
    '/test/temp': { status: 'OK', tempCelsius: 24.5 },
    '/test/time': { status: 'OK', time: Math.floor(Date.now() / 1000) },
  };
  // A node that takes every request and leaves those to the hung paths unanswered.
  const nodeFetch = (hung) => (url, init) => {
    const path = new URL(url).pathname;
    if (hung.includes(path))
      return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted'))));
    return Promise.resolve(new Response(JSON.stringify(ANSWERS[path]), { status: 200 }));
  };
  const ids = ['wifi', 'connectivity', 'ble', 'temp', 'clock'];
  for (const [name, hung, verdicts, state] of [
    [
      'two in a row',
      ['/test/wifi', '/configurations/connectivity'],
      ['error', 'error', 'skipped', 'skipped', 'skipped'],
      'stopped',
    ],
    ['two apart', ['/test/wifi', '/test/ble'], ['error', 'pass', 'error', 'pass', 'pass'], 'failed'],
  ]) {
    const node = newNode('10.0.0.7:3000', 'KTV6-0042');
    await runSequence(node, { fetch: nodeFetch(hung), limits, timeoutMs: 40, bleAddress: 'C2:B6:48:17:48:A8' });
    const byId = Object.fromEntries(node.steps.map((s) => [s.id, s]));
    assert.deepEqual(
      ids.map((id) => byId[id].verdict),
      verdicts,
      name,
    );
    assert.equal(node.state, state, name);
    assert.equal(byId.ble.note === `not run: ${STOPPED_NOTE}`, state === 'stopped', `${name}: the note says why`);
  }
});
