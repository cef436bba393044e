// The operator's flow in Debian's chromium: a shift run from the keyboard and a scanner
// (typed characters and Enter) on the slots of a station, the verdict of each slot, the
// guarded finalize, setting a unit aside (both reported to the audit trail), the serial number
// a node refuses, retries, limit sets edited by a supervisor, slots set by an engineer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  axeSerious,
  launchBrowser,
  logInPage,
  startGoodNode,
  startMockNode,
  startSimDevice,
  startStation,
  SUPERVISOR_PASSPHRASE,
  TEST_USERS,
} from '../lib/harness.mjs';
import {
  nodeCard,
  openRunScreen,
  openSteps,
  scan,
  scanInto,
  screenshot,
  shownSteps,
  STATION,
  waitRecord,
} from '../lib/page.mjs';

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

async function waitVerdict(page, address, timeout = 20000) {
  await page.waitForSelector(`.slot[data-address="${address}"][data-phase="verdict"]`, { timeout });
  return nodeCard(page, address).getAttribute('data-unit-verdict');
}

const slotTile = (page, n) => page.locator(`#slots .slot:nth-child(${n})`);

// The shift, typed; a page that has one kept (an earlier test's) starts it again.
async function startShift(page) {
  await page.waitForSelector(':is(#station-name, #scan-serial):focus');
  if (await page.isVisible('#shift-summary')) {
    await page.click('#shift-change');
    for (const f of ['#station-name', '#work-order']) await page.fill(f, '');
    await page.focus('#station-name');
  }
  await page.keyboard.type(STATION);
  // The operator is the logged-in user, shown and not typed: Tab goes past it.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.type('WO-2026-301');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#scan-serial:focus');
}

async function dialogClosed(page) {
  await page.waitForSelector('#dialog:not([open])', { state: 'attached' });
}

test('a shift from the keyboard: scans go to the lowest free slot, a slot holding an unhandled verdict is never reused, finalize frees it', async () => {
  const good = await startGoodNode();
  const page = await browser.context.newPage();
  try {
    await station.setSlots(STATION, [
      { name: 'Slot 1', address: good.address, fixture: '' },
      { name: 'Slot 2', address: `localhost:${mock.port}`, fixture: '' },
    ]);
    await logInPage(page, station);
    await page.goto(station.url);
    await startShift(page);
    assert.equal(
      await page.textContent('#shift-text'),
      `Station ${STATION} · Operator ${TEST_USERS.supervisor.name} · Work order WO-2026-301`,
    );
    await page.waitForSelector('#slots .slot:nth-child(2)');
    // Where the next unit goes is shown before anything is scanned.
    assert.equal(await page.textContent('#scan-target'), 'Next unit goes to Slot 1.');
    await screenshot(page, 'operator-empty-slots');
    assert.deepEqual(await axeSerious(page), [], 'empty slots');

    await scan(page, 'KTV6-12AB');
    assert.equal(await waitVerdict(page, good.address), 'PASS');
    const card = nodeCard(page, good.address);
    assert.equal(await card.locator('.verdict-word').textContent(), 'PASS');
    assert.equal(await card.locator('.unit-serial').textContent(), 'KTV6-12AB');
    assert.equal(await card.locator('.progress').textContent(), '10/10');
    assert.match(await card.locator('.next-action').textContent(), /F8 to finalize/);
    const steps = await shownSteps(page, good.address);
    assert.deepEqual(
      [steps.snProgram.verdict, steps.snProgram.value, steps.snReadback.verdict],
      ['pass', 'KTV6-12AB', 'pass'],
    );
    assert.equal(steps.snRead.limits, 'capital letters, digits and dashes', 'limits in words');
    await page.waitForFunction(() =>
      /Slot 1, unit KTV6-12AB: PASS/.test(document.querySelector('#announcer').textContent),
    );
    const saved = await waitRecord(page, good.address, 'saved');
    const rec = (await station.api(`api/records/${saved.id}`)).body;
    assert.deepEqual(
      [rec.serial, rec.verdict, rec.operator, rec.station, rec.work_order, rec.sn_programmed],
      ['KTV6-12AB', 'PASS', TEST_USERS.supervisor.name, STATION, 'WO-2026-301', 'KTV6-12AB'],
    );

    // While slot 2 runs, slot 1's tile is left as it is: the same elements, nothing written
    // in them but the selection moving away.
    await page.evaluate(() => {
      const [one, two] = document.querySelectorAll('#slots .slot');
      window.tilesBefore = [one, two];
      window.tileOneChanges = [];
      new MutationObserver((list) => {
        for (const m of list)
          if (!['data-selected', 'aria-current'].includes(m.attributeName))
            window.tileOneChanges.push(`${m.type} ${m.attributeName ?? ''} ${m.target.className ?? m.target.nodeName}`);
      }).observe(one, { subtree: true, childList: true, attributes: true, characterData: true });
    });

    // The next unit goes to the next free slot (the mock, which fails BLE and temperature).
    const mockAddress = `localhost:${mock.port}`;
    assert.equal(await page.textContent('#scan-target'), 'Next unit goes to Slot 2.');
    await scan(page, '200300401');
    assert.equal(await waitVerdict(page, mockAddress), 'FAIL');
    const fail = nodeCard(page, mockAddress);
    assert.match(await fail.locator('.failed-steps').textContent(), /^Failed: .*BLE endpoint, Temperature$/);
    await waitRecord(page, mockAddress, 'saved');
    assert.deepEqual(
      await page.evaluate(() => ({
        same: [...document.querySelectorAll('#slots .slot')].every((t, i) => t === window.tilesBefore[i]),
        changes: window.tileOneChanges,
      })),
      { same: true, changes: [] },
      'tiles made once, a tile written only where it changed',
    );
    // The shift's counters: two units, one passed.
    assert.deepEqual(await page.$$eval('#counters dd', (dds) => dds.map((d) => d.textContent)), [
      '2',
      '1',
      '1',
      '50 %',
    ]);

    // Both slots hold a verdict nobody handled: a third unit is refused in plain words and
    // neither board is programmed again.
    const before = good.state.requests.length;
    await scan(page, 'KTV6-12AC');
    assert.equal(
      await page.textContent('#scan-message'),
      'No free slot: every slot holds a unit. Finalize a unit (F8) or set one aside (Escape) first.',
    );
    assert.equal(await page.getAttribute('#scan-message', 'data-kind'), 'error');
    assert.equal(good.state.requests.length, before, 'nothing reached the node');
    assert.equal(await card.locator('.unit-serial').textContent(), 'KTV6-12AB', 'the PASS tile stays');
    await screenshot(page, 'operator-no-free-slot');
    assert.deepEqual(await axeSerious(page), [], 'verdicts shown');

    // Slot 1 selected by its number: F8, the dialog, Enter finalizes; the slot is free again.
    await page.keyboard.press('Tab');
    await page.keyboard.press('1');
    await page.waitForSelector('#slots .slot:nth-child(1)[data-selected="true"]');
    assert.equal(await page.textContent('#selected-banner'), 'Slot 1 — press F8 to finalize');
    await page.keyboard.press('F8');
    await page.waitForSelector('#dialog[open]');
    assert.equal(await page.textContent('#dialog-title'), 'Finalize unit KTV6-12AB?');
    assert.deepEqual(await axeSerious(page), [], 'the finalize dialog');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`.slot[data-address="${good.address}"][data-phase="empty"]`);
    assert.ok(good.state.requests.includes('GET /finalize/'));
    assert.equal(await card.locator('.last-unit').textContent(), 'Last: KTV6-12AB PASS, finalized');
    assert.equal(await page.textContent('#scan-target'), 'Next unit goes to Slot 1.');
    assert.equal(mock.running, true, 'the failed unit was not finalized');
    await page.waitForSelector('#scan-serial:focus');
    await screenshot(page, 'operator-finalized');

    // The same serial again: it passed, so the page asks first; Enter on Cancel (the focus).
    await scan(page, 'KTV6-12AB');
    await page.waitForSelector('#dialog[open]');
    assert.equal(await page.textContent('#dialog-title'), 'Unit KTV6-12AB already passed');
    await page.keyboard.press('Enter');
    await dialogClosed(page);
    assert.equal(await page.textContent('#scan-message'), 'Unit KTV6-12AB not tested again.');
    assert.equal((await station.api('api/records?serial=KTV6-12AB')).body.total, 1, 'not run again');
    assert.equal(await page.textContent('#count-tested'), '2', 'a unit not tested again is not counted');
  } finally {
    await page.close();
    await good.close();
  }
});

test('keys act on the selected slot only and say why when they cannot; Enter confirms dialogs and keeps what was typed', async () => {
  const [passing, refusing, spare] = await Promise.all([
    startGoodNode({ preflightMaxAge: 600 }),
    startGoodNode({ refuseSn: true }),
    startGoodNode(),
  ]);
  const page = await browser.context.newPage();
  try {
    // An operator's shift: the override below takes a supervisor who comes to the station.
    await openRunScreen(page, station, [passing.address, refusing.address, spare.address], { role: 'operator' });
    await scanInto(page, 1, 'KTV6-2001');
    await scanInto(page, 2, 'KTV6-2002');
    assert.equal(await waitVerdict(page, passing.address), 'PASS');
    const preflights = passing.state.preflights;
    assert.ok(preflights > 0, 'the first unit asked the node before its POSTs');
    assert.equal(await waitVerdict(page, refusing.address), 'FAIL');
    const saved = await waitRecord(page, refusing.address, 'saved');
    const passed = await waitRecord(page, passing.address, 'saved');
    assert.equal(await slotTile(page, 2).getAttribute('data-sn-refused'), 'true');

    // Slot 2 (the unit scanned last) is selected; F8 there is its own unit, not slot 1's.
    assert.equal(await slotTile(page, 2).getAttribute('data-selected'), 'true');
    const outline = await slotTile(page, 2).evaluate((e) => getComputedStyle(e).outlineWidth);
    assert.ok(parseFloat(outline) >= 3, `selected outline ${outline}`);
    // Keys that cannot act say why: slot 3 is empty.
    await scan(page, '3');
    assert.match(await page.textContent('#selected-banner'), /^Slot 3 — free/);
    for (const [key, why] of [
      ['F8', 'Slot 3 holds no unit.'],
      ['F9', 'Slot 3 holds no unit.'],
      ['Escape', 'Slot 3 holds no unit.'],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await page.textContent('#scan-message'), why, key);
    }
    // F9 on a unit that passed: nothing to retry, said so; nothing reached the node.
    await scan(page, '1');
    const asked = passing.state.requests.length;
    await page.keyboard.press('F9');
    assert.equal(
      await page.textContent('#scan-message'),
      'Slot 1: unit KTV6-2001 passed; nothing to retry. Press F8 to finalize.',
    );
    assert.equal(passing.state.requests.length, asked);

    // Slot 2: F8 asks a supervisor: the reason, then their badge (a scan: its Enter moves on
    // to the PIN) and their PIN; Enter there confirms (never cancels). The server checks that
    // login: the operator's own is refused for the role, a wrong PIN as not right; each keeps
    // the dialog and the reason typed, and clears the PIN.
    const supervisor = TEST_USERS.supervisor;
    await scan(page, '2');
    await page.keyboard.press('F8');
    await page.waitForSelector('#dialog[open]');
    assert.match(await page.textContent('#dialog-title'), /Unit KTV6-2002 did not pass: finalize refused/);
    await page.waitForSelector('#override-reason:focus');
    await page.keyboard.type('label reprinted; node kept for the sn tool fix');
    await page.keyboard.press('Tab');
    // A badge scanner types the name and Enter.
    await page.keyboard.type(TEST_USERS.operator.name, { delay: 4 });
    await page.keyboard.press('Enter');
    await page.waitForSelector('#override-pin:focus');
    await page.keyboard.type(TEST_USERS.operator.pin);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#dialog-error').textContent !== '');
    assert.equal(await page.textContent('#dialog-error'), 'an operator may not override-finalize');
    assert.equal(await page.isVisible('#dialog'), true, 'the dialog stays open');
    assert.equal(await page.inputValue('#override-pin'), '', 'the PIN is typed again');
    await page.fill('#override-supervisor', supervisor.name);
    await page.fill('#override-pin', 'not the pin');
    await page.evaluate(() => (document.querySelector('#dialog-error').textContent = ''));
    await page.press('#override-pin', 'Enter');
    await page.waitForFunction(() => document.querySelector('#dialog-error').textContent !== '');
    assert.equal(await page.textContent('#dialog-error'), "the supervisor's name or PIN is not right");
    assert.equal(await page.inputValue('#override-reason'), 'label reprinted; node kept for the sn tool fix');
    await screenshot(page, 'operator-override-refused');
    assert.deepEqual(await axeSerious(page), [], 'the override dialog');
    assert.deepEqual((await station.api(`api/finalize-overrides?record_id=${saved.id}`)).body, { overrides: [] });
    await page.fill('#override-pin', supervisor.pin);
    await page.press('#override-pin', 'Enter');
    await page.waitForSelector(`.slot[data-address="${refusing.address}"][data-phase="empty"]`);
    assert.ok(refusing.state.requests.includes('GET /finalize/'));
    assert.ok(!passing.state.requests.includes('GET /finalize/'), 'slot 1 untouched');
    const kept = (await station.api(`api/finalize-overrides?record_id=${saved.id}`)).body.overrides;
    assert.deepEqual(
      kept.map((o) => [o.serial, o.reason, o.supervisor]),
      [['KTV6-2002', 'label reprinted; node kept for the sn tool fix', supervisor.name]],
    );
    // The trail names the supervisor who allowed it and the operator who asked; the page's
    // session is still the operator's.
    const trail = (await station.api(`api/audit?action=finalize-override&subject=${saved.id}`)).body.entries;
    assert.deepEqual(
      trail.map((e) => [e.actor, e.detail.requested_by]),
      [[supervisor.name, TEST_USERS.operator.name]],
    );
    assert.equal(
      await page.evaluate(() => fetch('api/session').then(async (r) => (await r.json()).user)),
      TEST_USERS.operator.name,
    );

    // Escape on slot 1 sets its unit aside, after a reason; Enter in the reason confirms.
    await scan(page, '1');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#dialog[open]');
    assert.equal(await page.textContent('#dialog-title'), 'Set unit KTV6-2001 aside from Slot 1?');
    assert.deepEqual(await axeSerious(page), [], 'the set-aside dialog');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('#dialog-error'), 'Say why the unit is set aside.');
    await page.keyboard.type('scratched housing');
    await page.keyboard.press('Enter');
    await dialogClosed(page);
    await page.waitForSelector(`.slot[data-address="${passing.address}"][data-phase="empty"]`);
    assert.equal(
      await slotTile(page, 1).locator('.last-unit').textContent(),
      'Last: KTV6-2001 PASS, set aside: scratched housing',
    );
    assert.ok(!passing.state.requests.includes('GET /finalize/'), 'a unit set aside is not finalized');

    // The finalize reached the station server's audit trail through the outbox, under the
    // operator logged in, and the record carries it; the set-aside is not an operator's to
    // make (the table of rights), so its report waits on the page for a login that may.
    await page.waitForSelector('#pending-count[data-count="0"][data-reports="1"]');
    const audit = async (action) => (await station.api(`api/audit?action=${action}`)).body.entries;
    const fin = (await audit('finalize-result')).filter((e) => e.subject === saved.id);
    assert.deepEqual(
      fin.map((e) => [e.actor, e.detail.serial, e.detail.verdict]),
      [[TEST_USERS.operator.name, 'KTV6-2002', 'pass']],
    );
    assert.equal(fin[0].detail.note, 'connection closed without an answer; the node no longer answers');
    assert.deepEqual(
      (await audit('set-aside')).filter((e) => e.subject === passed.id),
      [],
    );
    const finalizedRecord = (await station.api(`api/records/${saved.id}`)).body;
    assert.deepEqual(
      finalizedRecord.finalize_results.map((r) => [r.by, r.verdict]),
      [[TEST_USERS.operator.name, 'pass']],
    );
    assert.deepEqual(
      finalizedRecord.overrides.map((o) => [o.supervisor, o.reason]),
      [[supervisor.name, 'label reprinted; node kept for the sn tool fix']],
    );

    // The next unit on the same node: the browser kept the node's preflights (a POST sent
    // without the cache would ask again before each one).
    await scan(page, 'KTV6-2003');
    assert.equal(await waitVerdict(page, passing.address), 'PASS');
    assert.equal(passing.state.preflights, preflights, 'no preflight for the second unit');
  } finally {
    await page.close();
    await Promise.all([passing.close(), refusing.close(), spare.close()]);
  }
});

test('scan routing: a fixture barcode sends the next unit to its slot, a busy fixture is refused, and serial numbers must fit the product', async () => {
  const [n1, n2] = await Promise.all([startGoodNode(), startGoodNode()]);
  const page = await browser.context.newPage();
  try {
    await openRunScreen(page, station, [n1.address, n2.address], { fixtures: ['FX-A1', 'FX-A2'] });
    // No shift: nothing is tested.
    await page.click('#shift-change');
    for (const f of ['#station-name', '#work-order']) await page.fill(f, '');
    await scan(page, 'KTV6-0100');
    assert.equal(await page.textContent('#scan-message'), 'Start the shift first: station, operator and work order.');
    await page.focus('#station-name');
    await startShift(page);
    // Not a serial number at all, then not one of this product (lower case).
    for (const [typed, message] of [
      ['KTV6 0100', /^Not a serial number: KTV6 0100/],
      ['ktv6-0100', /^Not a serial number of this product: ktv6-0100 \(capital letters, digits and dashes\)\.$/],
    ]) {
      await scan(page, typed);
      assert.match(await page.textContent('#scan-message'), message);
    }
    assert.equal(n1.state.requests.length + n2.state.requests.length, 0, 'nothing reached a node');

    // The fixture of slot 2, then the unit: it goes to slot 2, not to the lowest free one.
    await scan(page, 'FX-A2');
    assert.equal(await page.textContent('#scan-message'), 'Fixture of Slot 2: scan the unit that goes in it.');
    assert.equal(await page.textContent('#scan-target'), 'Next unit goes to Slot 2.');
    await scan(page, 'KTV6-0100');
    assert.equal(await waitVerdict(page, n2.address), 'PASS');
    assert.equal(await slotTile(page, 1).getAttribute('data-phase'), 'empty');
    assert.ok(n2.state.requests.includes('POST /sn') && !n1.state.requests.includes('POST /sn'));
    // The fixture of a slot that holds a verdict: refused, and the unit goes nowhere.
    await scan(page, 'FX-A2');
    await scan(page, 'KTV6-0101');
    assert.equal(
      await page.textContent('#scan-message'),
      'Slot 2 still holds unit KTV6-0100 (PASS): finalize it (F8) or set it aside (Escape) first.',
    );
    assert.ok(!n1.state.requests.includes('POST /sn'));
    // Escape from anywhere goes back to the scan field.
    await page.focus('#limits-panel summary');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#scan-serial:focus');
  } finally {
    await page.close();
    await n1.close();
    await n2.close();
  }
});

test("a timed-out step does not stop the others; retries up to the step's count, every attempt in the record", async () => {
  const sim = await startSimDevice({ delay: 4 });
  const page = await browser.context.newPage();
  try {
    await openRunScreen(page, station, [sim.address]);
    await page.evaluate(() =>
      localStorage.setItem(
        'kelpo-station-run-settings',
        JSON.stringify({ bleAddress: 'C2:B6:48:17:48:A8', timeoutMs: 1500 }),
      ),
    );
    await scan(page, '400500611');
    assert.equal(await waitVerdict(page, sim.address, 40000), 'FAIL');
    await openSteps(page, sim.address);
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
      `.slot[data-address="${sim.address}"] tr[data-step="wifi"][data-attempt="2"][data-verdict="pass"]`,
      { timeout: 20000 },
    );
    // BLE has no endpoint here: retried until its count (3) is used up.
    for (let left = 2; left >= 1; left--) {
      const button = card.locator('button[data-retry="ble"]');
      assert.equal(await button.textContent(), `Retry (${left} left)`);
      await button.click();
      await page.waitForSelector(
        `.slot[data-address="${sim.address}"][data-phase="verdict"] tr[data-step="ble"][data-attempt="${4 - left}"]:not([data-verdict="running"])`,
      );
    }
    assert.equal(await card.locator('button[data-retry="ble"]').count(), 0);
    assert.equal(await card.locator('tr[data-step="ble"] .retries-used').textContent(), '3 of 3 tries used');
    await page.waitForSelector(`.slot[data-address="${sim.address}"] .record-status[data-record="saved"]`);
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
    steps = await shownSteps(page, sim.address);
    assert.equal(steps.wifi.verdict, 'pass');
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
    await openRunScreen(page, station, [good.address]);
    await page.waitForSelector('body[data-limit-set="default@1"]');
    await page.click('#limits-panel summary');
    await page.click('#limits-edit');
    await page.fill('#edit-name', 'KTV6');
    await page.fill('[data-limit="wifi.low"]', '');
    await page.fill('[data-limit="temp.low"]', '60');
    await page.fill('[data-limit="fw.pattern"]', '^1\\.(');
    await page.fill('#edit-passphrase', SUPERVISOR_PASSPHRASE);
    await page.click('#limits-editor button[type="submit"]');
    const errors = await page.$$eval('#limits-errors li', (l) => l.map((e) => [e.dataset.field, e.textContent]));
    assert.deepEqual(errors.map((e) => e[0]).sort(), ['fw.pattern', 'temp.low', 'wifi.low']);
    // In words, not field ids.
    assert.ok(
      errors.every(([, t]) => !/\b(wifi|temp|fw)\.\w+/.test(t)),
      JSON.stringify(errors),
    );
    assert.match(errors.find((e) => e[0] === 'wifi.low')[1], /^Wi-Fi signal, low: /);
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

test("the engineer's settings page: slots saved with the supervisor passphrase, addresses in one spelling, faults in words", async () => {
  const page = await browser.context.newPage();
  const name = 'line-9 station 1';
  try {
    await logInPage(page, station);
    await page.goto(`${station.url}settings.html?station=${encodeURIComponent(name)}`);
    await page.waitForSelector('#slots-message:has-text("has no slots yet")');
    for (const address of ['HTTP://127.000.000.001:3101/', '127.0.0.1:']) {
      await page.click('#add-slot');
      await page.keyboard.type(address);
    }
    await page.fill('#slots-passphrase', SUPERVISOR_PASSPHRASE);
    await page.click('#slots-form button[type="submit"]');
    assert.deepEqual(await page.$$eval('#slots-errors li', (l) => l.map((e) => e.textContent)), [
      'Slot 2, node address: no port after the colon in 127.0.0.1:',
    ]);
    await page.fill('#slots-table tbody tr:nth-child(2) [data-field="address"]', '127.0.0.1:3102');
    await page.fill('#slots-table tbody tr:nth-child(2) [data-field="fixture"]', 'FX 2');
    await page.fill('#slots-passphrase', 'guess');
    await page.click('#slots-form button[type="submit"]');
    await page.waitForSelector('#slots-errors li[data-field="passphrase"]');
    assert.deepEqual((await station.api(`api/slots?station=${encodeURIComponent(name)}`)).body.slots, []);
    await page.fill('#slots-passphrase', SUPERVISOR_PASSPHRASE);
    await page.click('#slots-form button[type="submit"]');
    await page.waitForSelector('#slots-errors li[data-field="slots[1].fixture"]');
    assert.equal(
      await page.textContent('#slots-errors li'),
      'Slot 2, fixture barcode: a fixture barcode holds no spaces',
    );
    await page.fill('#slots-table tbody tr:nth-child(2) [data-field="fixture"]', 'FX-2');
    await page.fill('#slots-passphrase', SUPERVISOR_PASSPHRASE);
    await page.click('#slots-form button[type="submit"]');
    await page.waitForSelector('#slots-message:has-text("Saved: 2 slots")');
    assert.deepEqual((await station.api(`api/slots?station=${encodeURIComponent(name)}`)).body.slots, [
      { name: 'Slot 1', address: '127.0.0.1:3101', fixture: '' },
      { name: 'Slot 2', address: '127.0.0.1:3102', fixture: 'FX-2' },
    ]);
    assert.deepEqual(await axeSerious(page), [], 'the settings page');
    await screenshot(page, 'settings-slots');
  } finally {
    await page.close();
  }
});
