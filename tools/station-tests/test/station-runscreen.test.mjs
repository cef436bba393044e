// The run screen's hazards in Debian's chromium: a reload in the middle of a unit, a node
// that stops answering, the "passed before" check while the station server is down.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { axeSerious, launchBrowser, OUT, startGoodNode, startStation } from '../lib/harness.mjs';
import {
  confirmUnknownPass,
  logInOnScreen,
  nodeCard,
  openRunScreen,
  openSteps,
  scan,
  scanInto,
  screenshot,
  setRunSettings,
  shownSteps,
  waitRecord,
} from '../lib/page.mjs';

let station, browser;

before(async () => {
  await Promise.all([startStation().then((s) => (station = s)), launchBrowser().then((x) => (browser = x))]);
});

after(async () => {
  await browser?.close();
  await station?.stop();
  station?.cleanup();
});

const tile = (page, n) => page.locator(`#slots .slot:nth-child(${n})`);

async function records(serial) {
  return (await station.api(`api/records?serial=${serial}`)).body;
}

test('a reload mid-unit brings every slot back; the cut-off unit is stored once, as interrupted, when the operator says so', async () => {
  // Slot 2's node takes 4 s over its Wi-Fi reading: the reload falls in the middle.
  const [quick, slow] = await Promise.all([startGoodNode(), startGoodNode({ delayMs: { '/test/wifi': 4000 } })]);
  const page = await browser.context.newPage();
  try {
    await openRunScreen(page, station, [quick.address, slow.address]);
    await scanInto(page, 1, 'KTV6-3001');
    await page.waitForSelector(`.slot[data-address="${quick.address}"][data-unit-verdict="PASS"]`);
    const firstRecord = await waitRecord(page, quick.address, 'saved');
    await scanInto(page, 2, 'KTV6-3002');
    await page.waitForSelector(`.slot[data-address="${slow.address}"] tr[data-step="wifi"][data-verdict="running"]`, {
      state: 'attached',
    });
    await screenshot(page, 'runscreen-running');
    assert.deepEqual(await axeSerious(page), [], 'a unit running');
    // No verdict while the unit runs: no word, no failed steps, nothing to do yet.
    assert.equal(await tile(page, 2).getAttribute('data-unit-verdict'), '');
    for (const part of ['.verdict-word', '.failed-steps', '.next-action'])
      assert.equal(await tile(page, 2).locator(part).isHidden(), true, `${part} while running`);

    // Leaving asks first; the reload goes on (the operator confirms).
    await page.reload();
    assert.ok(page.leaveAsked >= 1, 'the browser asked before leaving');
    await page.waitForSelector('#slots .slot:nth-child(2)');
    // Slot 1 as it was: its PASS, its record, its unit waiting for F8.
    assert.equal(await tile(page, 1).getAttribute('data-unit-verdict'), 'PASS');
    assert.equal(await tile(page, 1).locator('.unit-serial').textContent(), 'KTV6-3001');
    assert.equal((await waitRecord(page, quick.address, 'saved')).id, firstRecord.id);
    // Slot 2: interrupted, with the steps done kept, and selected.
    assert.equal(await tile(page, 2).getAttribute('data-phase'), 'interrupted');
    assert.equal(await tile(page, 2).getAttribute('data-selected'), 'true');
    assert.equal(await tile(page, 2).locator('.unit-serial').textContent(), 'KTV6-3002');
    const kept = await shownSteps(page, slow.address);
    assert.deepEqual(
      ['ping', 'snRead', 'snProgram', 'snReadback', 'fw'].map((id) => kept[id].verdict),
      ['pass', 'pass', 'pass', 'pass', 'pass'],
    );
    assert.match(await page.textContent('#selected-banner'), /^Slot 2 — press F8 to store the interrupted unit/);
    await screenshot(page, 'runscreen-interrupted');
    assert.deepEqual(await axeSerious(page), [], 'an interrupted unit');
    // Nothing stored until the operator says so, however often the page is reloaded.
    await page.reload();
    await page.waitForSelector('#slots .slot:nth-child(2)[data-phase="interrupted"]');
    assert.equal((await records('KTV6-3002')).total, 0);

    // F8 on the selected slot: the dialog says what happens; Enter stores it.
    await page.keyboard.press('F8');
    await page.waitForSelector('#dialog[open]');
    assert.equal(await page.textContent('#dialog-title'), 'Unit KTV6-3002 in Slot 2 was interrupted');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#slots .slot:nth-child(2)[data-phase="empty"]');
    assert.match(await tile(page, 2).locator('.last-unit').textContent(), /^Last: KTV6-3002 ERROR, interrupted/);
    const saved = await waitRecord(page, slow.address, 'saved');
    const rec = (await station.api(`api/records/${saved.id}`)).body;
    assert.equal(rec.note, 'interrupted');
    assert.equal(rec.verdict, 'ERROR', 'cut off: neither a pass nor a measurement out of its limits');
    const byName = Object.fromEntries(rec.steps.map((s) => [s.name, s]));
    assert.deepEqual(
      ['ping', 'serial_program', 'firmware', 'wifi_signal', 'connectivity_mode', 'clock_offset'].map(
        (n) => byName[n].verdict,
      ),
      ['PASS', 'PASS', 'PASS', 'ERROR', 'SKIP', 'SKIP'],
    );
    assert.match(byName.wifi_signal.note, /^interrupted/);
    // Reloaded again: stored once, the slot stays free. Slot 1's verdict, still unhandled,
    // is reason enough to ask before leaving.
    const asked = page.leaveAsked;
    await page.reload();
    assert.equal(page.leaveAsked, asked + 1, 'asked with only a verdict waiting');
    await page.waitForSelector('#slots .slot:nth-child(2)[data-phase="empty"]');
    assert.equal((await records('KTV6-3002')).total, 1);
    assert.equal(await tile(page, 1).getAttribute('data-unit-verdict'), 'PASS');
    await page.waitForFunction(() => document.querySelector('#pending-count').dataset.count === '0');
    assert.equal((await records('KTV6-3002')).total, 1, 'no second copy from the outbox');
  } finally {
    await page.close();
    await Promise.all([quick.close(), slow.close()]);
  }
});

test('a node that stops answering costs two time-outs, not one per step, and no measurement is blamed', async () => {
  const hung = await startGoodNode({
    hang: ['/test/wifi', '/configurations/connectivity', '/test/ble', '/test/temp', '/test/time'],
  });
  const page = await browser.context.newPage();
  try {
    await openRunScreen(page, station, [hung.address]);
    await setRunSettings(page, { timeoutMs: 800 });
    await scan(page, 'KTV6-4001');
    await page.waitForSelector(`.slot[data-address="${hung.address}"][data-phase="verdict"]`, { timeout: 20000 });
    const card = nodeCard(page, hung.address);
    assert.equal(await card.getAttribute('data-unit-verdict'), 'ERROR');
    assert.equal(await card.locator('.failed-steps').textContent(), 'Node stopped answering');
    const hungAsked = hung.state.requests.filter((r) => / \/(test|configurations)\//.test(r));
    assert.deepEqual(hungAsked, ['GET /test/wifi', 'GET /configurations/connectivity'], 'asked twice, then stopped');
    await openSteps(page, hung.address);
    const s = await shownSteps(page, hung.address);
    assert.deepEqual(
      ['wifi', 'connectivity', 'ble', 'temp', 'clock'].map((id) => s[id].verdict),
      ['error', 'error', 'skipped', 'skipped', 'skipped'],
    );
    assert.match(s.connectivity.note, /node stopped answering$/);
    assert.equal(s.ble.note, 'not run: node stopped answering');
    await screenshot(page, 'runscreen-node-stopped');
    assert.deepEqual(await axeSerious(page), [], 'a node that stopped answering');
    const saved = await waitRecord(page, hung.address, 'saved');
    const rec = (await station.api(`api/records/${saved.id}`)).body;
    assert.equal(rec.verdict, 'ERROR');
    assert.equal(rec.note, 'node stopped answering');
    assert.deepEqual(
      rec.steps.filter((x) => x.verdict === 'FAIL').map((x) => x.name),
      [],
      'no measurement failed',
    );
  } finally {
    await page.close();
    await hung.close();
  }
});

test('"already passed" with the station server down: answered from this station\'s recent records, else asked and noted', async () => {
  const [n1, n2] = await Promise.all([startGoodNode(), startGoodNode()]);
  const page = await browser.context.newPage();
  try {
    await openRunScreen(page, station, [n1.address, n2.address]);
    await scan(page, 'KTV6-5001');
    await page.waitForSelector(`.slot[data-address="${n1.address}"][data-unit-verdict="PASS"]`);
    await waitRecord(page, n1.address, 'saved');

    await station.kill();
    try {
      // Passed here before: the page knows, and asks.
      await scan(page, 'KTV6-5001');
      await page.waitForSelector('#dialog[open]');
      assert.equal(await page.textContent('#dialog-title'), 'Unit KTV6-5001 already passed');
      await page.keyboard.press('Enter'); // Cancel has the focus
      await page.waitForSelector('#dialog:not([open])', { state: 'attached' });
      assert.equal(await page.textContent('#scan-message'), 'Unit KTV6-5001 not tested again.');
      assert.equal(await tile(page, 2).getAttribute('data-phase'), 'empty', 'the slot is given back');
      assert.ok(!n2.state.requests.includes('POST /sn'), 'nothing reached the node');

      // Never seen: unknown, so the operator decides, and the record says so.
      await scan(page, 'KTV6-5002');
      await page.waitForSelector('#dialog[open]');
      assert.equal(await page.textContent('#dialog-title'), 'Did unit KTV6-5002 pass before? Unknown');
      await screenshot(page, 'runscreen-passed-unknown');
      assert.deepEqual(await axeSerious(page), [], 'the unknown-pass dialog');
      await confirmUnknownPass(page);
      await page.waitForSelector(`.slot[data-address="${n2.address}"][data-unit-verdict="PASS"]`);
      await waitRecord(page, n2.address, 'pending');
    } finally {
      await station.start();
    }
    // The restart ended the session: the record goes once the page is logged in again.
    await logInOnScreen(page);
    const saved = await waitRecord(page, n2.address, 'saved', 30000);
    const rec = (await station.api(`api/records/${saved.id}`)).body;
    assert.match(rec.note, /could not be reached to check for an earlier pass; the operator confirmed/);
  } finally {
    await page.close();
    await Promise.all([n1.close(), n2.close()]);
  }
});

// Where each tile lies in the viewport, and how wide the page is.
function layout(page) {
  return page.evaluate(() => ({
    width: innerWidth,
    height: innerHeight,
    scrollWidth: document.documentElement.scrollWidth,
    tiles: [...document.querySelectorAll('#slots .slot')].map((t) => {
      const r = t.getBoundingClientRect();
      return {
        name: t.dataset.slot,
        left: r.left,
        right: r.right,
        top: r.top,
        bottom: r.bottom,
      };
    }),
  }));
}

test('the line at a glance: eight tiles with their verdicts in view at 1366×768 and 1024×600, a list at phone width', async () => {
  // Four units pass, four fail with long notes (the node refuses the number).
  const nodes = await Promise.all(Array.from({ length: 8 }, (_, i) => startGoodNode({ refuseSn: i % 2 === 1 })));
  const page = await browser.context.newPage();
  try {
    await page.setViewportSize({ width: 1366, height: 768 });
    await openRunScreen(
      page,
      station,
      nodes.map((n) => n.address),
    );
    for (let i = 0; i < 8; i++) {
      await page.fill('#scan-serial', `KTV6-60${i}0`);
      await page.press('#scan-serial', 'Enter');
    }
    await page.waitForFunction(
      () => document.querySelectorAll('#slots .slot[data-phase="verdict"]').length === 8,
      null,
      {
        timeout: 30000,
      },
    );
    await page.waitForFunction(
      () => document.querySelectorAll('#slots .record-status[data-record="saved"]').length === 8,
    );
    for (const [width, height] of [
      [1366, 768],
      [1024, 600],
    ]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => scrollTo(0, 0));
      const l = await layout(page);
      await page.screenshot({ path: `${OUT}/runscreen-8-slots-${width}x${height}.png` });
      assert.equal(l.tiles.length, 8);
      for (const t of l.tiles) {
        assert.ok(
          t.top >= 0 && t.left >= 0 && t.right <= l.width,
          `${width}×${height} ${t.name}: ${JSON.stringify(t)}`,
        );
        assert.ok(t.bottom <= l.height, `${width}×${height}: ${t.name} ends at ${t.bottom} px, below ${l.height}`);
      }
      assert.ok(l.scrollWidth <= l.width, `${width}×${height}: ${l.scrollWidth} px wide`);
      assert.deepEqual(await axeSerious(page), [], `${width}×${height}`);
    }
    // A failed unit's steps opened at 1366 px: its tile takes the row and every Retry
    // button shows whole, inside the tile and the screen.
    await page.setViewportSize({ width: 1366, height: 768 });
    await openSteps(page, nodes[1].address);
    const retries = await page.$$eval(`.slot[data-address="${nodes[1].address}"] button.retry`, (buttons) =>
      buttons.map((b) => {
        const r = b.getBoundingClientRect();
        const t = b.closest('.slot').getBoundingClientRect();
        return {
          clipped: b.scrollWidth > b.clientWidth,
          inside: r.left >= t.left && r.right <= t.right && r.right <= innerWidth,
        };
      }),
    );
    assert.ok(retries.length > 0, 'the failed unit offers a retry');
    assert.deepEqual(
      retries.filter((r) => r.clipped || !r.inside),
      [],
      'Retry buttons whole',
    );
    assert.ok((await layout(page)).scrollWidth <= 1366, 'no sideways scrolling with the steps open');
    await page.screenshot({ path: `${OUT}/runscreen-steps-open-1366.png` });
    await page.$eval(`.slot[data-address="${nodes[1].address}"] details.steps`, (d) => (d.open = false));

    // A phone: one tile a row, nothing wider than the screen.
    await page.setViewportSize({ width: 412, height: 915 });
    const phone = await layout(page);
    assert.ok(phone.scrollWidth <= phone.width, `412 px: the page is ${phone.scrollWidth} px wide`);
    assert.equal(new Set(phone.tiles.map((t) => Math.round(t.left))).size, 1, 'one column');
    for (const t of phone.tiles) assert.ok(t.right <= phone.width, `${t.name} ends at ${t.right} px`);
    await page.screenshot({ path: `${OUT}/runscreen-phone.png`, fullPage: true });
    assert.deepEqual(await axeSerious(page), [], 'phone width');
  } finally {
    await page.close();
    await Promise.all(nodes.map((n) => n.close()));
  }
});
