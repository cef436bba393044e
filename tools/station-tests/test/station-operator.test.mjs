// The operator's flow in Debian's chromium: a shift run from the keyboard and a scanner
// (typed characters and Enter), the verdict across the bench, the guarded finalize, the
// serial number a node refuses, retries, limit sets edited by a supervisor, node addresses.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  axeSerious,
  launchBrowser,
  startGoodNode,
  startMockNode,
  startSimDevice,
  startStation,
  SUPERVISOR_PASSPHRASE,
} from '../lib/harness.mjs';
import { nodeCard, screenshot, shownSteps, waitRecord } from '../lib/page.mjs';

let station, browser, mock;

before(async () => {
  await Promise.all([
    startStation().then((s) => (station = s)),
    launchBrowser().then((x) => (browser = x)),
    startMockNode().then((n) => (mock = n)),
  ]);
});

after(async () => {
  await browser?.close();
  await station?.stop();
  station?.cleanup();
  await mock?.stop();
  mock?.cleanup();
});

// A barcode scanner: the characters one by one, then Enter.
async function scan(page, serial) {
  await page.keyboard.type(serial, { delay: 8 });
  await page.keyboard.press('Enter');
}

async function waitVerdict(page, address, timeout = 20000) {
  await page.waitForSelector(
    `.node[data-address="${address}"]:is([data-unit-verdict="PASS"], [data-unit-verdict="FAIL"]):not([data-state="running"])`,
    { timeout },
  );
  return nodeCard(page, address).getAttribute('data-unit-verdict');
}

// The shift, typed; a page that has one kept (an earlier test's) starts it again.
async function startShift(page) {
  await page.waitForSelector(':is(#station-name, #scan-serial):focus');
  if (await page.isVisible('#shift-summary')) {
    await page.click('#shift-change');
    for (const f of ['#station-name', '#operator', '#work-order']) await page.fill(f, '');
    await page.focus('#station-name');
  }
  await page.keyboard.type('line-2 station 4');
  await page.keyboard.press('Tab');
  await page.keyboard.type('Iris Pohl');
  await page.keyboard.press('Tab');
  await page.keyboard.type('WO-2026-301');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#scan-serial:focus');
}

test('a shift from the keyboard and a scanner: addresses, scan to start, PASS and FAIL across the bench, finalize, a unit that passed before', async () => {
  const good = await startGoodNode();
  const page = await browser.context.newPage();
  try {
    await page.goto(station.url);
    await startShift(page);
    assert.equal(
      await page.textContent('#shift-text'),
      'Station line-2 station 4 · Operator Iris Pohl · Work order WO-2026-301',
    );
    assert.equal(await page.isVisible('#shift-form'), false, 'the shift is shown, not asked again');

    // Node addresses: one spelling per node; a second spelling of the same node and a
    // broken address are refused with the reason.
    await page.focus('#node-address');
    for (const [typed, error] of [
      [`http://127.0.0.1:${good.port}/`, ''],
      [`127.000.000.001:${good.port}`, `127.0.0.1:${good.port} is already on the page`],
      ['127.0.0.1:', 'no port after the colon in 127.0.0.1:'],
      [`HTTP://LOCALHOST:${mock.port}`, ''],
    ]) {
      await page.keyboard.type(typed);
      await page.keyboard.press('Enter');
      assert.equal(await page.textContent('#node-address-error'), error, typed);
      if (error) await page.fill('#node-address', '');
    }
    assert.deepEqual(await page.$$eval('.node', (c) => c.map((n) => n.dataset.address)), [
      `127.0.0.1:${good.port}`,
      `localhost:${mock.port}`,
    ]);
    const mockAddress = `localhost:${mock.port}`;

    // Scan: the serial number with a dash goes on the next free node and is its key.
    await page.focus('#scan-serial');
    await scan(page, 'KTV6-12AB');
    assert.equal(await waitVerdict(page, good.address), 'PASS');
    const card = nodeCard(page, good.address);
    assert.equal(await card.locator('.verdict-word').textContent(), 'PASS');
    assert.equal(await card.locator('.unit-serial').textContent(), 'KTV6-12AB');
    assert.match(await card.locator('.next-action').textContent(), /F8 to finalize/);
    const steps = await shownSteps(page, good.address);
    assert.deepEqual(
      [steps.snProgram.verdict, steps.snProgram.value, steps.snReadback.verdict],
      ['pass', 'KTV6-12AB', 'pass'],
    );
    assert.equal(steps.snRead.limits, 'capital letters, digits and dashes', 'limits in words');
    await page.waitForFunction(() => /Unit KTV6-12AB: PASS/.test(document.querySelector('#announcer').textContent));
    assert.equal(await page.getAttribute('#announcer', 'role'), 'status');
    const saved = await waitRecord(page, good.address, 'saved');
    const rec = (await station.api(`api/records/${saved.id}`)).body;
    assert.deepEqual(
      [rec.serial, rec.verdict, rec.operator, rec.station, rec.work_order, rec.sn_programmed],
      ['KTV6-12AB', 'PASS', 'Iris Pohl', 'line-2 station 4', 'WO-2026-301', 'KTV6-12AB'],
    );
    assert.deepEqual(rec.limit_set, { name: 'default', version: 1 });

    // The next unit goes on the next free node: the mock, which fails BLE and temperature.
    await page.focus('#scan-serial');
    await scan(page, '200300401');
    assert.equal(await waitVerdict(page, mockAddress), 'FAIL');
    const fail = nodeCard(page, mockAddress);
    assert.equal(await fail.locator('.verdict-word').textContent(), 'FAIL');
    assert.match(await fail.locator('.failed-steps').textContent(), /^Failed: .*BLE endpoint, Temperature$/);
    assert.match(await fail.locator('.next-action').textContent(), /F9 to retry|set the unit aside/);
    await page.waitForFunction(() =>
      /Unit 200300401: FAIL\. .*Failed: /.test(document.querySelector('#announcer').textContent),
    );
    await page.waitForSelector(`.node[data-address="${mockAddress}"] .record-status[data-record="saved"]`);
    await screenshot(page, 'operator-pass-and-fail');
    // The verdict is large: the PASS word is at least 60 px high.
    const size = await card.locator('.verdict-word').evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    assert.ok(size >= 60, `verdict font size ${size}px`);

    // axe-core: no serious or critical finding with both verdicts shown and the limits open.
    await page.click('#limits-panel summary');
    assert.deepEqual(await axeSerious(page), []);
    await page.click('#limits-edit');
    assert.deepEqual(await axeSerious(page), []);
    await page.click('#limits-cancel');

    // F8 on the failed unit (the current one): refused without a supervisor; Escape leaves it.
    await page.focus('#scan-serial');
    await page.keyboard.press('F8');
    await page.waitForSelector('#dialog[open]');
    assert.match(await page.textContent('#dialog-title'), /Unit 200300401 did not pass: finalize refused/);
    assert.deepEqual(await axeSerious(page), [], 'the override dialog');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#dialog:not([open])', { state: 'attached' });
    assert.equal(await fail.getAttribute('data-state'), 'failed');
    assert.equal(mock.running, true, 'the failed unit was not finalized');

    // The passed unit: focus on its card makes it current; F8, the dialog, Enter.
    await card.locator('button.run').focus();
    await page.keyboard.press('F8');
    await page.waitForSelector('#dialog[open]');
    assert.equal(await page.textContent('#dialog-title'), 'Finalize unit KTV6-12AB?');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.value), 'finalize');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`.node[data-address="${good.address}"][data-state="finalized"]`);
    assert.ok(good.state.requests.includes('GET /finalize/'));
    await page.waitForSelector('#scan-serial:focus');
    await screenshot(page, 'operator-finalized');

    // The same serial again: it passed, so the page asks first; Enter on Cancel (the focus).
    await scan(page, 'KTV6-12AB');
    await page.waitForSelector('#dialog[open]');
    assert.equal(await page.textContent('#dialog-title'), 'Unit KTV6-12AB already passed');
    await screenshot(page, 'operator-passed-before');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dialog:not([open])', { state: 'attached' });
    assert.equal(await page.textContent('#scan-message'), 'Unit KTV6-12AB not tested again.');
    assert.equal((await station.api('api/records?serial=KTV6-12AB')).body.total, 1, 'not run again');
  } finally {
    await page.close();
    await good.close();
  }
});

test('a serial number the node refuses is shown as such; finalize needs a supervisor, whose reason the server keeps', async () => {
  const refusing = await startGoodNode({ refuseSn: true });
  const page = await browser.context.newPage();
  try {
    await page.goto(`${station.url}?nodes=${refusing.address}`);
    await startShift(page);
    await scan(page, 'KTV6-12AC');
    assert.equal(await waitVerdict(page, refusing.address), 'FAIL');
    const card = nodeCard(page, refusing.address);
    assert.equal(await card.getAttribute('data-sn-refused'), 'true');
    assert.equal(await card.locator('.sn-refused').textContent(), 'Serial programming refused by the node');
    const steps = await shownSteps(page, refusing.address);
    assert.equal(steps.snProgram.note, 'the node refused the serial number (it answered an empty "sn")');
    assert.doesNotMatch(JSON.stringify(steps), /pattern is not valid/);
    assert.match(await card.locator('.next-action').textContent(), /refused serial number KTV6-12AC/);
    const saved = await waitRecord(page, refusing.address, 'saved');
    await screenshot(page, 'operator-sn-refused');

    // Finalize: refused; no reason, then a wrong passphrase, keep the dialog open and
    // store nothing; the supervisor's passphrase and a reason finalize it.
    await page.keyboard.press('F8');
    await page.waitForSelector('#dialog[open]');
    await page.click('#dialog button[value="override"]');
    assert.match(await page.textContent('#dialog-error'), /Give the reason/);
    await page.fill('#override-reason', 'label reprinted; node kept for the sn tool fix');
    await page.fill('#override-passphrase', 'not the passphrase');
    await page.click('#dialog button[value="override"]');
    await page.waitForFunction(
      () =>
        document.querySelector('#dialog-error').textContent !== '' &&
        !/Give the reason/.test(document.querySelector('#dialog-error').textContent),
    );
    assert.equal(await page.textContent('#dialog-error'), 'the supervisor passphrase is not right');
    await screenshot(page, 'operator-override-refused');
    assert.deepEqual((await station.api(`api/finalize-overrides?record_id=${saved.id}`)).body, { overrides: [] });
    assert.ok(!refusing.state.requests.includes('GET /finalize/'));
    await page.fill('#override-passphrase', SUPERVISOR_PASSPHRASE);
    await page.click('#dialog button[value="override"]');
    await page.waitForSelector(`.node[data-address="${refusing.address}"][data-state="finalized"]`);
    const kept = (await station.api(`api/finalize-overrides?record_id=${saved.id}`)).body.overrides;
    assert.deepEqual(
      kept.map((o) => [o.serial, o.reason]),
      [['KTV6-12AC', 'label reprinted; node kept for the sn tool fix']],
    );
    // The unit's history shows the override with the record.
    await page.goto(`${station.url}history.html?serial=KTV6-12AC&record=${saved.id}`);
    await page.waitForSelector(`#record[data-id="${saved.id}"]`);
    const meta = await page.$$eval('#record dl.meta dt', (dts) =>
      dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
    );
    assert.match(
      meta.find(([k]) => k === 'Finalize override')?.[1] ?? '',
      /^label reprinted; node kept for the sn tool fix \(/,
    );
  } finally {
    await page.close();
    await refusing.close();
  }
});

test("a timed-out step does not stop the others; retries up to the step's count, every attempt in the record", async () => {
  const sim = await startSimDevice({ delay: 4 });
  const page = await browser.context.newPage();
  try {
    await page.goto(`${station.url}?nodes=${sim.address}`);
    await startShift(page);
    await page.fill('#timeout', '1500');
    await page.focus('#scan-serial');
    await scan(page, '400500611');
    assert.equal(await waitVerdict(page, sim.address, 40000), 'FAIL');
    let steps = await shownSteps(page, sim.address);
    assert.equal(steps.wifi.verdict, 'error');
    assert.match(steps.wifi.note, /Timed out/);
    for (const id of ['connectivity', 'ble', 'temp', 'clock'])
      assert.notEqual(steps[id].verdict, 'not-run', `${id} ran after the time-out`);
    assert.equal(steps.clock.verdict, 'pass');
    const card = nodeCard(page, sim.address);
    assert.equal(await card.locator('button[data-retry="wifi"]').textContent(), 'Retry (2 left)');
    await screenshot(page, 'operator-timeout-retry');

    // The node answers in time again: F9 retries the first step that may be retried.
    await sim.set('delay', 0);
    await page.keyboard.press('F9');
    await page.waitForSelector(
      `.node[data-address="${sim.address}"] tr[data-step="wifi"][data-attempt="2"][data-verdict="pass"]`,
      { timeout: 20000 },
    );
    // BLE has no endpoint here: retried until its count (3) is used up.
    for (let left = 2; left >= 1; left--) {
      const button = card.locator('button[data-retry="ble"]');
      assert.equal(await button.textContent(), `Retry (${left} left)`);
      await button.click();
      await page.waitForSelector(
        `.node[data-address="${sim.address}"] tr[data-step="ble"][data-attempt="${4 - left}"]:not([data-verdict="running"])`,
      );
    }
    assert.equal(await card.locator('button[data-retry="ble"]').count(), 0);
    assert.equal(await card.locator('tr[data-step="ble"] .retries-used').textContent(), '3 of 3 tries used');
    await page.waitForSelector(`.node[data-address="${sim.address}"] .record-status[data-record="saved"]`);
    await screenshot(page, 'operator-retries');

    // The newest record holds every attempt.
    const list = (await station.api('api/records?serial=400500611')).body;
    assert.equal(list.total, 4, 'one record per run and per retry');
    const rec = (await station.api(`api/records/${list.records[0].id}`)).body;
    const attempts = (name) => rec.steps.filter((s) => s.name === name).map((s) => [s.attempt, s.verdict]);
    assert.deepEqual(attempts('wifi_signal'), [
      [1, 'ERROR'],
      [2, 'PASS'],
    ]);
    assert.deepEqual(attempts('ble_signal'), [
      [1, 'FAIL'],
      [2, 'FAIL'],
      [3, 'FAIL'],
    ]);
    assert.deepEqual(
      attempts('clock_offset').map((a) => a[0]),
      [1],
    );
  } finally {
    await page.close();
    await sim.stop();
    sim.cleanup();
  }
});

test('limit sets: checked before saving, refused without the supervisor, a new product set used and named in the record', async () => {
  const good = await startGoodNode();
  const page = await browser.context.newPage();
  try {
    await page.goto(`${station.url}?nodes=${good.address}`);
    await startShift(page);
    await page.waitForSelector('body[data-limit-set="default@1"]');
    await page.click('#limits-panel summary');
    await page.click('#limits-edit');
    await page.fill('#edit-name', 'KTV6');
    await page.fill('[data-limit="wifi.low"]', '');
    await page.fill('[data-limit="temp.low"]', '60');
    await page.fill('[data-limit="fw.pattern"]', '^1\\.(');
    await page.fill('#edit-passphrase', SUPERVISOR_PASSPHRASE);
    await page.click('#limits-editor button[type="submit"]');
    const fields = await page.$$eval('#limits-errors li', (l) => l.map((e) => e.dataset.field));
    assert.deepEqual(fields.sort(), ['fw.pattern', 'temp.low', 'wifi.low']);
    assert.equal(await page.getAttribute('[data-limit="wifi.low"]', 'aria-invalid'), 'true');
    await screenshot(page, 'operator-limits-refused');

    // A pattern JavaScript takes but the server's rule does not (\p classes): the server's
    // answer is shown, nothing stored.
    await page.fill('[data-limit="wifi.low"]', '-70');
    await page.fill('[data-limit="temp.low"]', '10');
    await page.fill('[data-limit="fw.pattern"]', '^\\p{N}+(\\.\\p{N}+)+$');
    await page.fill('#edit-passphrase', SUPERVISOR_PASSPHRASE);
    await page.click('#limits-editor button[type="submit"]');
    await page.waitForSelector('#limits-errors li[data-field="limits.fw.pattern"]');
    // Right limits, wrong passphrase: 403, nothing stored.
    await page.fill('[data-limit="fw.pattern"]', '^1\\.4\\.[0-9]+$');
    await page.fill('[data-limit="fw.text"]', 'release 1.4');
    await page.fill('#edit-passphrase', 'guess');
    await page.click('#limits-editor button[type="submit"]');
    await page.waitForSelector('#limits-errors li[data-field="passphrase"]');
    assert.deepEqual((await station.api('api/limit-sets?name=KTV6')).body, { limit_sets: [] });
    await page.fill('#edit-passphrase', SUPERVISOR_PASSPHRASE);
    await page.click('#limits-editor button[type="submit"]');
    await page.waitForSelector('body[data-limit-set="KTV6@1"]');
    assert.equal(await page.textContent('#limits tr[data-limit-step="fw"] td.words'), 'release 1.4');

    await page.focus('#scan-serial');
    await scan(page, 'KTV6-0001');
    assert.equal(await waitVerdict(page, good.address), 'PASS');
    const steps = await shownSteps(page, good.address);
    assert.deepEqual([steps.wifi.limits, steps.fw.limits], ['-70 … -10 dBm', 'release 1.4']);
    const saved = await waitRecord(page, good.address, 'saved');
    assert.deepEqual((await station.api(`api/records/${saved.id}`)).body.limit_set, { name: 'KTV6', version: 1 });
    await screenshot(page, 'operator-limit-set-ktv6');
  } finally {
    await page.close();
    await good.close();
  }
});

test('a scan needs the shift, refuses what is no serial number, and goes to the node chosen', async () => {
  const [n1, n2] = await Promise.all([startGoodNode(), startGoodNode()]);
  const page = await browser.context.newPage();
  try {
    await page.goto(`${station.url}?nodes=${n1.address},${n2.address}`);
    await page.waitForSelector(':is(#station-name, #scan-serial):focus');
    if (await page.isVisible('#shift-summary')) await page.click('#shift-change');
    for (const f of ['#station-name', '#operator', '#work-order']) await page.fill(f, '');
    await page.focus('#scan-serial');
    await scan(page, 'KTV6-0100');
    assert.equal(await page.textContent('#scan-message'), 'Start the shift first: station, operator and work order.');
    assert.equal(await page.getAttribute('#scan-message', 'data-kind'), 'error');
    await page.focus('#station-name');
    await startShift(page);
    await scan(page, 'KTV6 0100');
    assert.match(await page.textContent('#scan-message'), /^Not a serial number: KTV6 0100/);
    // The second node, chosen from the keyboard.
    await page.focus('#scan-node');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.inputValue('#scan-node'), n2.address);
    await page.focus('#scan-serial');
    await scan(page, 'KTV6-0100');
    assert.equal(await waitVerdict(page, n2.address), 'PASS');
    assert.equal(await nodeCard(page, n1.address).getAttribute('data-state'), 'idle');
    assert.ok(n2.state.requests.includes('POST /sn') && !n1.state.requests.includes('POST /sn'));
    // Escape from anywhere goes back to the scan field.
    await page.focus('#ble-address');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#scan-serial:focus');
  } finally {
    await page.close();
    await n1.close();
    await n2.close();
  }
});
