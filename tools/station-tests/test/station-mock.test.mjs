// The station page in Debian's chromium against the real service in mock mode.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  freePort,
  launchBrowser,
  recordAnswers,
  ROOT,
  startMockNode,
  startStation,
  startSilentNode,
  SUPERVISOR_PASSPHRASE,
  TEST_USERS,
} from '../lib/harness.mjs';
import {
  exportText,
  junitSummary,
  nodeCard,
  openRunScreen,
  scanEach,
  screenshot,
  setRunSettings,
  shownSteps,
  waitRecord,
  waitSettled,
} from '../lib/page.mjs';
import { OpenApiChecker } from '../lib/openapi-check.mjs';

const checker = new OpenApiChecker(join(ROOT, 'docs/openapi.yaml'));
let a, b, silent, station, browser, deadPort;

before(async () => {
  // Each is kept as soon as it is up, so that after() ends it even when another failed.
  await Promise.all([
    startMockNode().then((n) => (a = n)),
    startMockNode().then((n) => (b = n)),
    startSilentNode().then((n) => (silent = n)),
    startStation().then((s) => (station = s)),
    launchBrowser().then((x) => (browser = x)),
    freePort().then((p) => (deadPort = p)),
  ]);
});

after(async () => {
  await browser?.close();
  await station?.stop();
  station?.cleanup();
  await silent?.close();
  for (const n of [a, b]) {
    await n?.stop();
    n?.cleanup();
  }
});

// Request-log lines of a node, as "STATUS METHOD PATH".
function logLines(node) {
  return node.out
    .split('\n')
    .map((l) => /\|\s*(\d{3})\s*\|.*\|\s*([A-Z]+)\s+(\S+)\s*$/.exec(l))
    .filter(Boolean)
    .map((m) => `${m[1]} ${m[2]} ${m[3]}`);
}

async function assertAnswersDocumented(recorder) {
  const answers = await recorder.all();
  assert.ok(answers.length > 0, 'the page received answers');
  for (const { request, answer } of answers) {
    assert.deepEqual(checker.check(request, answer), [], request.split('\r\n')[0]);
  }
  return answers.length;
}

test('a full sequence on two nodes at once: preflights, verdicts and both exports', async () => {
  const page = await browser.context.newPage();
  const recorder = recordAnswers(page, [a.port, b.port]);
  await openRunScreen(page, station, [a.address, b.address]);
  // B's unit carries the number the mock reads back from its samples.
  await scanEach(page, ['200300400', '100116001']);
  assert.equal(await waitSettled(page, a.address), 'failed');
  assert.equal(await waitSettled(page, b.address), 'failed');
  // Each unit's record went to the station server, keyed by the number typed or read.
  assert.match((await waitRecord(page, a.address, 'saved')).text, /^Record saved/);
  assert.match((await waitRecord(page, b.address, 'saved')).text, /^Record saved/);
  await screenshot(page, 'mock-two-nodes');

  const sa = await shownSteps(page, a.address);
  const sb = await shownSteps(page, b.address);
  const expected = {
    ping: ['pass', 'OK'],
    snRead: ['pass', '100116001'],
    fw: ['pass', '00.10.00.0897'],
    wifi: ['pass', '-45'],
    connectivity: ['pass', 'WIFI'],
    ble: ['fail', '—'],
    temp: ['fail', '—'],
    clock: ['pass', null],
    finalize: ['not-run', '—'],
  };
  for (const [id, [verdict, value]] of Object.entries(expected)) {
    for (const [name, shown] of [
      ['A', sa],
      ['B', sb],
    ]) {
      assert.equal(shown[id].verdict, verdict, `${name} ${id}: ${JSON.stringify(shown[id])}`);
      if (value !== null) assert.equal(shown[id].value, value, `${name} ${id}`);
    }
  }
  assert.equal(sa.wifi.unit, 'dBm');
  assert.equal(sa.wifi.limits, '-75 … -10 dBm');
  assert.match(sa.ble.note, /C2:B6:48:17:48:A8: no ep found/);
  assert.equal(sa.temp.note, 'temperature sensor is not connected');
  assert.ok(Math.abs(Number(sa.clock.value)) <= 1.5, `clock offset ${sa.clock.value}`);
  // Programming: the mock answers the digits it was given, but reads back its sample.
  assert.equal(sa.snProgram.verdict, 'pass');
  assert.equal(sa.snProgram.value, '200300400');
  assert.equal(sa.snReadback.verdict, 'fail');
  assert.equal(sa.snReadback.value, '100116001');
  assert.deepEqual([sb.snProgram.verdict, sb.snReadback.verdict], ['pass', 'pass']);
  for (const n of [a, b]) assert.equal(await nodeCard(page, n.address).locator('.badge.mock').isVisible(), true);

  // Real preflights reached the service and were answered 204, then the POSTs ran.
  const la = logLines(a);
  const lb = logLines(b);
  for (const line of ['204 OPTIONS /sn', '200 POST /sn', '204 OPTIONS /test/ble', '404 POST /test/ble']) {
    assert.ok(la.includes(line), `${line} in node A's log:\n${la.join('\n')}`);
  }
  assert.ok(lb.includes('204 OPTIONS /test/ble') && lb.includes('200 POST /sn'));

  // The record: JSON as shown, and JUnit XML that a parser reads with the same counts.
  const json = await exportText(page, '#export-json');
  assert.match(json.name, /^kelpo-run-.*\.json$/);
  const record = JSON.parse(json.text);
  assert.deepEqual(
    record.nodes.map((n) => n.address),
    [a.address, b.address],
  );
  for (const [node, shown] of [
    [record.nodes[0], sa],
    [record.nodes[1], sb],
  ]) {
    assert.equal(node.mockMode, true);
    assert.equal(node.verdict, 'fail');
    for (const s of node.steps) assert.equal(s.verdict, shown[s.id].verdict, s.id);
  }
  const wifi = record.nodes[0].steps.find((s) => s.id === 'wifi');
  assert.deepEqual([wifi.value, wifi.unit, wifi.limit.low, wifi.limit.high], [-45, 'dBm', -75, -10]);
  assert.deepEqual(wifi.http, { method: 'GET', path: '/test/wifi', status: 200, body: '{"status":"OK","wifi":-45}' });
  // The two sequences overlapped in time.
  const span = (n) => [Date.parse(n.startedAt), Date.parse(n.finishedAt)];
  const [a0, a1] = span(record.nodes[0]);
  const [b0, b1] = span(record.nodes[1]);
  assert.ok(a0 < b1 && b0 < a1, 'the nodes ran at the same time');

  const xml = await exportText(page, '#export-junit');
  const junit = await junitSummary(page, xml.text);
  assert.equal(junit.error, undefined);
  const run = record.nodes.flatMap((n) => n.steps.filter((s) => s.verdict !== 'not-run'));
  assert.equal(junit.root, 'testsuites');
  assert.equal(junit.tests, run.length);
  assert.equal(junit.failures, run.filter((s) => s.verdict === 'fail').length);
  assert.equal(junit.errors, 0);
  assert.equal(junit.skipped, 0);
  assert.deepEqual(
    junit.suites.map((s) => s.name),
    [a.address, b.address],
  );
  const readback = junit.suites[0].cases.find((c) => c.name === 'Serial number read back');
  assert.deepEqual([readback.outcome, readback.message], ['fail', 'expected 200300400']);

  await assertAnswersDocumented(recorder);
  await page.close();
});

test('limits come from the station server: a supervisor edit is a new version, shown in words and used for verdicts', async () => {
  const page = await browser.context.newPage();
  await openRunScreen(page, station, [a.address]);
  await page.waitForSelector('body[data-limit-set="default@1"]');
  await page.click('#limits-panel summary');
  assert.equal(
    await page.textContent('#limits tr[data-limit-step="snRead"] td.words'),
    'capital letters, digits and dashes',
  );
  await page.click('#limits-edit');
  await page.fill('[data-limit="wifi.low"]', '-40');
  await page.fill('[data-limit="fw.pattern"]', '^00\\.10\\.00\\.0897$');
  await page.fill('[data-limit="fw.text"]', 'firmware 00.10.00.0897 only');
  await page.fill('#edit-passphrase', SUPERVISOR_PASSPHRASE);
  await page.press('#edit-passphrase', 'Enter');
  await page.waitForSelector('body[data-limit-set="default@2"]');
  await page.reload();
  await page.waitForSelector('body[data-limit-set="default@2"]');
  await scanEach(page, ['100116009']);
  await waitSettled(page, a.address);
  const shown = await shownSteps(page, a.address);
  assert.deepEqual([shown.wifi.verdict, shown.wifi.note, shown.wifi.limits], ['fail', 'below -40', '-40 … -10 dBm']);
  assert.deepEqual([shown.fw.verdict, shown.fw.limits], ['pass', 'firmware 00.10.00.0897 only']);
  await screenshot(page, 'mock-limits');
  // The record names the version it ran with.
  const saved = await waitRecord(page, a.address, 'saved');
  const rec = await station.api(`api/records/${saved.id}`);
  assert.deepEqual(rec.body.limit_set, { name: 'default', version: 2 });
  await page.close();
});

test('a node that does not answer, one that times out, and finalize', async () => {
  const page = await browser.context.newPage();
  const dead = `127.0.0.1:${deadPort}`;
  await openRunScreen(page, station, [dead, silent.address, b.address]);
  await setRunSettings(page, { timeoutMs: 1500 });
  await scanEach(page, ['300400501', '300400502', '300400503']);
  assert.equal(await waitSettled(page, dead), 'no-answer');
  assert.equal(await waitSettled(page, silent.address), 'timeout');
  assert.equal(await waitSettled(page, b.address), 'failed');
  const d = await shownSteps(page, dead);
  assert.equal(d.ping.verdict, 'error');
  assert.equal(d.snRead.verdict, 'not-run');
  const s = await shownSteps(page, silent.address);
  assert.match(s.ping.note, /Timed out/);
  // The units were scanned: their records are kept, ERROR, not passed.
  for (const [n, serial] of [
    [dead, '300400501'],
    [silent.address, '300400502'],
  ]) {
    const saved = await waitRecord(page, n, 'saved');
    const rec = (await station.api(`api/records/${saved.id}`)).body;
    assert.deepEqual([rec.serial, rec.verdict, rec.steps[0].verdict], [serial, 'ERROR', 'ERROR']);
    assert.equal(await nodeCard(page, n).getAttribute('data-unit-verdict'), 'ERROR');
  }
  assert.equal(s.snRead.verdict, 'not-run');

  // Finalize of this failed unit takes a supervisor's override with a reason; then the
  // connection closes without an answer and the service ends with status 0.
  await waitRecord(page, b.address, 'saved');
  await nodeCard(page, b.address).click();
  await page.focus('#scan-serial');
  await page.keyboard.press('F8');
  await page.fill('#override-reason', 'mock node, finalize checked on purpose');
  await page.fill('#override-supervisor', TEST_USERS.supervisor.name);
  await page.fill('#override-pin', TEST_USERS.supervisor.pin);
  await page.click('#dialog button[value="override"]');
  await page.waitForSelector(`.slot[data-address="${b.address}"][data-state="finalized"][data-phase="empty"]`);
  const exit = await b.waitExit(5000);
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.match(b.err, /finalizing testing process/);
  const f = await shownSteps(page, b.address);
  assert.equal(f.finalize.verdict, 'pass');
  await screenshot(page, 'mock-no-answer-timeout-finalize');

  const record = JSON.parse((await exportText(page, '#export-json')).text);
  assert.deepEqual(
    record.nodes.map((n) => n.state),
    ['no-answer', 'timeout', 'finalized'],
  );
  const junit = await junitSummary(page, (await exportText(page, '#export-junit')).text);
  assert.deepEqual(
    junit.suites[0].cases.map((c) => c.outcome),
    ['error'],
  );
  assert.deepEqual(
    junit.suites[1].cases.map((c) => c.outcome),
    ['error'],
  );
  assert.equal(junit.suites[2].cases.at(-1).name, 'Finalize');
  assert.equal(junit.suites[2].cases.at(-1).outcome, 'pass');
  await page.close();
});
