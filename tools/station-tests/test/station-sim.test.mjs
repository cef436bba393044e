// The station page in Debian's chromium against the simulated device (the real binary in
// real mode with simulated tools) and a mock node at the same time.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, recordAnswers, ROOT, startMockNode, startStation, startSimDevice } from '../lib/harness.mjs';
import {
  exportText,
  nodeCard,
  openRunScreen,
  scan,
  scanEach,
  screenshot,
  setAside,
  shownSteps,
  waitRecord,
  waitSettled,
} from '../lib/page.mjs';
import { OpenApiChecker } from '../lib/openapi-check.mjs';

const checker = new OpenApiChecker(join(ROOT, 'docs/openapi.yaml'));
let sim, mock, station, browser;
const extra = [];

before(async () => {
  await Promise.all([
    startSimDevice().then((s) => (sim = s)),
    startMockNode().then((n) => (mock = n)),
    startStation().then((s) => (station = s)),
    launchBrowser().then((x) => (browser = x)),
  ]);
});

after(async () => {
  await browser?.close();
  await station?.stop();
  station?.cleanup();
  for (const n of [sim, mock, ...extra]) {
    await n?.stop();
    n?.cleanup();
  }
});

async function assertAnswersDocumented(recorder) {
  const answers = await recorder.all();
  assert.ok(answers.length > 0);
  for (const { request, answer } of answers)
    assert.deepEqual(checker.check(request, answer), [], request.split('\r\n')[0]);
}

test('the simulated device and a mock node run the sequence at once', async () => {
  const page = await browser.context.newPage();
  const recorder = recordAnswers(page, [sim.port, mock.port]);
  await openRunScreen(page, station, [sim.address, mock.address]);
  await scanEach(page, ['400500600', '100116001']);
  await waitSettled(page, sim.address);
  await waitSettled(page, mock.address);
  assert.match((await waitRecord(page, sim.address, 'saved')).text, /^Record saved/);
  await screenshot(page, 'sim-and-mock');
  const s = await shownSteps(page, sim.address);
  const want = {
    ping: ['pass', 'OK'],
    snRead: ['pass', '100200300'],
    snProgram: ['pass', '400500600'],
    snReadback: ['pass', '400500600'],
    fw: ['pass', '01.04.02.1130'],
    wifi: ['pass', '-52'],
    connectivity: ['pass', 'WIFI'],
    ble: ['fail', '—'],
    temp: ['fail', '—'],
  };
  for (const [id, [verdict, value]] of Object.entries(want)) {
    assert.deepEqual([s[id].verdict, s[id].value], [verdict, value], `${id}: ${JSON.stringify(s[id])}`);
  }
  assert.equal(s.clock.verdict, 'pass');
  assert.equal(await nodeCard(page, sim.address).locator('.badge.mock').isVisible(), false, 'real mode is not mock');
  assert.equal(await nodeCard(page, mock.address).locator('.badge.mock').isVisible(), true);
  // The simulated tools did their part: the number is kept, the test network was added.
  assert.equal(sim.state('sn').trim(), '400500600');
  assert.match(sim.state('network/wpa_supplicant.conf'), /ssid="Kestro_Cellular"/);
  assert.doesNotMatch(sim.state('network/wpa_supplicant.conf'), /quillpen58/, 'the passphrase is stored hashed only');
  assert.ok(/204 \|.*OPTIONS\s+\/sn/.test(sim.out), 'the preflight reached the simulated device');
  await assertAnswersDocumented(recorder);
  await page.close();
});

test('the simulated programming script keeps digits only', async () => {
  const before = sim.state('sn');
  const r = await fetch(`http://${sim.address}/sn`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{"sn":"12ab"}',
  });
  assert.deepEqual(await r.json(), { sn: '', status: 'OK' });
  assert.equal(sim.state('sn'), before);
  assert.match(sim.state('events.log'), /kelpo_sn_prog 12ab\n/);
});

test('settable signal and the hotspot marker change the verdicts', async () => {
  await sim.set('signal', '-80');
  const hotspot = await fetch(`http://${sim.address}/configurations/hotspot`, { method: 'POST' });
  assert.deepEqual(await hotspot.json(), { connectivityMode: 'hotSpot', status: 'OK' });
  const page = await browser.context.newPage();
  await openRunScreen(page, station, [sim.address]);
  await scan(page, '400500602');
  assert.equal(await waitSettled(page, sim.address), 'failed');
  const s = await shownSteps(page, sim.address);
  assert.deepEqual([s.wifi.value, s.wifi.verdict, s.wifi.note], ['-80', 'fail', 'below -75']);
  assert.deepEqual([s.connectivity.value, s.connectivity.verdict], ['hotSpot', 'fail']);

  await sim.set('signal', 'off');
  await fetch(`http://${sim.address}/configurations/wifi`, { method: 'POST' });
  await setAside(page, 1);
  await scan(page, '400500603');
  await page.waitForSelector(`.slot[data-address="${sim.address}"]:not([data-phase="empty"])`);
  await waitSettled(page, sim.address);
  const t = await shownSteps(page, sim.address);
  assert.deepEqual([t.wifi.verdict, t.wifi.note], ['fail', 'wifi not connected - move to wifi mode']);
  assert.deepEqual([t.connectivity.value, t.connectivity.verdict], ['WIFI', 'pass']);
  const events = sim
    .state('events.log')
    .split('\n')
    .filter((l) => l.startsWith('toggle'));
  assert.deepEqual(events, ['toggle on', 'toggle off']);
  await sim.set('signal', '-52');
  await page.close();
});

test('a simulated reboot ends the service and starts it again, with a fresh /tmp', async () => {
  await fetch(`http://${sim.address}/configurations/hotspot`, { method: 'POST' });
  await assert.rejects(fetch(`http://${sim.address}/reboot/`), 'the reboot ends the service before it answers');
  let mode = null;
  for (let i = 0; i < 100 && mode === null; i++) {
    mode = await fetch(`http://${sim.address}/configurations/connectivity`).then(
      (r) => r.json(),
      () => null,
    );
    if (mode === null) await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(mode, { connectivityMode: 'WIFI', status: 'OK' }, 'the hotspot marker did not survive the reboot');
  assert.match(sim.state('events.log'), /\nreboot\n/);
  assert.ok(sim.running);
});

test('a node whose service ends mid-run is shown as such', async () => {
  const page = await browser.context.newPage();
  // The Wi-Fi tool fails: the service ends with status 1 and the request gets no answer.
  await sim.set('signal', 'fail');
  const recorder = recordAnswers(page, [sim.port, mock.port]);
  await openRunScreen(page, station, [sim.address, mock.address]);
  await scanEach(page, ['400500604', '100116001']);
  assert.equal(await waitSettled(page, sim.address), 'service-ended');
  assert.equal(await waitSettled(page, mock.address), 'failed');
  const s = await shownSteps(page, sim.address);
  assert.equal(s.fw.verdict, 'pass');
  assert.deepEqual([s.wifi.verdict, s.wifi.note], ['error', 'Service ended: connection closed without an answer']);
  for (const id of ['connectivity', 'ble', 'temp', 'clock']) assert.equal(s[id].verdict, 'not-run', id);
  assert.deepEqual(await sim.waitExit(5000), { code: 1, signal: null });
  // The unit's record is kept with the step that got no answer and the ones never reached.
  const saved = await waitRecord(page, sim.address, 'saved');
  const rec = (await station.api(`api/records/${saved.id}`)).body;
  assert.equal(rec.verdict, 'ERROR');
  const byName = Object.fromEntries(rec.steps.map((x) => [x.name, x]));
  assert.deepEqual(
    [byName.wifi_signal.verdict, byName.wifi_signal.note, byName.wifi_signal.http_status],
    ['ERROR', 'Service ended: connection closed without an answer', null],
  );
  assert.deepEqual([byName.firmware.verdict, byName.firmware.value], ['PASS', '01.04.02.1130']);
  for (const name of ['connectivity_mode', 'ble_signal', 'temperature', 'clock_offset']) {
    assert.equal(byName[name].verdict, 'SKIP', name);
    assert.match(byName[name].note, /^not run/, name);
  }
  assert.match(sim.err, /failed to run wifi command/);
  await screenshot(page, 'sim-fatal-exit');
  const record = JSON.parse((await exportText(page, '#export-json')).text);
  assert.equal(record.nodes[0].state, 'service-ended');
  assert.equal(record.nodes[0].verdict, 'error');
  assert.equal(record.nodes[1].state, 'failed');
  await assertAnswersDocumented(recorder);

  // Killed from outside while the Wi-Fi tool is slow to answer.
  const slow = await startSimDevice({ delay: 3 });
  extra.push(slow);
  await openRunScreen(page, station, [slow.address]);
  await scan(page, '400500605');
  await page.waitForSelector(`.slot[data-address="${slow.address}"] tr[data-step="wifi"][data-verdict="running"]`, {
    state: 'attached',
  });
  process.kill(slow.servicePid(), 'SIGKILL');
  assert.equal(await waitSettled(page, slow.address), 'service-ended');
  const k = await shownSteps(page, slow.address);
  assert.equal(k.wifi.verdict, 'error');
  assert.equal(k.connectivity.verdict, 'not-run');
  await screenshot(page, 'sim-killed-mid-run');
  await page.close();
});
