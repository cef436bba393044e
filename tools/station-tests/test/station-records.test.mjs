// The page saves each unit's record on the station server (the real kelpo-station on
// SQLite) the moment its sequence ends, and loses none when that server is down or killed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  launchBrowser,
  logInPage,
  recordAnswers,
  ROOT,
  sleep,
  startMockNode,
  startStation,
  TEST_USERS,
} from '../lib/harness.mjs';
import { StationChecker } from '../lib/station-openapi-check.mjs';
import { PAGE_VERSION } from '../../../station/js/version.js';
import {
  confirmUnknownPass,
  logInOnScreen,
  nodeCard,
  openRunScreen,
  pendingCount,
  recordState,
  scan,
  scanEach,
  scanInto,
  screenshot,
  setAside,
  waitRecord,
  waitSettled,
} from '../lib/page.mjs';

const checker = new StationChecker(join(ROOT, 'docs/station-openapi.yaml'));
let station, browser;
const nodes = [];

before(async () => {
  await Promise.all([
    startStation().then((s) => (station = s)),
    launchBrowser().then((b) => (browser = b)),
    ...Array.from({ length: 5 }, () => startMockNode().then((n) => nodes.push(n))),
  ]);
});

after(async () => {
  await browser?.close();
  await station?.stop();
  station?.cleanup();
  for (const n of nodes) {
    await n.stop();
    n.cleanup();
  }
});

// Every answer the page got from the station server is as its API description says.
async function assertStationAnswersDocumented(recorder) {
  const answers = await recorder.all();
  assert.ok(answers.length > 0, 'the page received answers from the station server');
  for (const { request, answer } of answers)
    assert.deepEqual(checker.check(request, answer), [], request.split('\r\n')[0]);
}

async function allRecords(filters = '') {
  const r = await station.api(`api/records?limit=1000${filters}`);
  assert.equal(r.status, 200, r.text);
  return r.body;
}

test('a finished sequence is saved at once, with who, where and every step', async () => {
  const [a, b] = nodes;
  const page = await browser.context.newPage();
  const recorder = recordAnswers(page, [station.port]);
  await openRunScreen(page, station, [a.address, b.address], {
    name: 'line-3 station 2',
    operator: 'Ana Ruiz',
    workOrder: 'WO-2026-117',
  });
  await scanEach(page, ['200300400', '100116001']);
  await waitSettled(page, a.address);
  await waitSettled(page, b.address);
  const ra = await waitRecord(page, a.address, 'saved');
  const rb = await waitRecord(page, b.address, 'saved');
  assert.match(ra.text, /^Record saved \(attempt 1\)/);
  assert.match(rb.text, /^Record saved/);
  assert.equal(await pendingCount(page), 0);
  await screenshot(page, 'records-saved');

  const got = await station.api(`api/records/${ra.id}`);
  assert.equal(got.status, 200, got.text);
  const rec = got.body;
  assert.deepEqual(
    [rec.id, rec.serial, rec.attempt, rec.station, rec.operator, rec.work_order, rec.node_address],
    // The operator is the logged-in user, whatever name the shift was typed with.
    [ra.id, '200300400', 1, 'line-3 station 2', TEST_USERS.supervisor.name, 'WO-2026-117', a.address],
  );
  assert.deepEqual([rec.firmware, rec.sn_read, rec.sn_programmed], ['00.10.00.0897', '100116001', '200300400']);
  // The limit set the server keeps (the built-in set is its version 1 of "default").
  assert.deepEqual(rec.limit_set, { name: 'default', version: 1 });
  // Stamped with both versions: the page's as it sent it, the server's by the server.
  const health = await station.api('api/health');
  assert.deepEqual([rec.page_version, rec.server_version], [PAGE_VERSION, health.body.version]);
  assert.equal(rec.verdict, 'FAIL', 'the mock has no BLE endpoint and no temperature sensor');
  assert.ok(Date.parse(rec.started_at) <= Date.parse(rec.ended_at));
  assert.deepEqual(
    rec.steps.map((s) => [s.name, s.verdict]),
    [
      ['ping', 'PASS'],
      ['serial_number', 'PASS'],
      ['serial_program', 'PASS'],
      ['serial_readback', 'FAIL'],
      ['firmware', 'PASS'],
      ['wifi_signal', 'PASS'],
      ['connectivity_mode', 'PASS'],
      ['ble_signal', 'FAIL'],
      ['temperature', 'FAIL'],
      ['clock_offset', 'PASS'],
    ],
  );
  const step = (name) => rec.steps.find((s) => s.name === name);
  const wifi = step('wifi_signal');
  assert.deepEqual(
    [wifi.value, wifi.unit, wifi.low, wifi.high, wifi.pattern, wifi.http_status, wifi.body, wifi.note, wifi.attempt],
    [-45, 'dBm', -75, -10, null, 200, '{"status":"OK","wifi":-45}', '', 1],
  );
  assert.ok(Date.parse(wifi.started_at) <= Date.parse(wifi.ended_at));
  const ble = step('ble_signal');
  assert.deepEqual([ble.value, ble.http_status], [null, 404]);
  assert.match(ble.note, /no ep found/);
  assert.match(ble.body, /no ep found/);
  const readback = step('serial_readback');
  assert.deepEqual(
    [readback.value, readback.pattern, readback.note],
    ['100116001', '^200300400$', 'expected 200300400'],
  );
  assert.equal(typeof step('clock_offset').value, 'number');
  assert.equal(step('temperature').note, 'temperature sensor is not connected');
  // Checked before the page navigates: a left document's answer bodies are gone.
  await assertStationAnswersDocumented(recorder);

  // The card leads to the unit's history with this record open.
  await nodeCard(page, a.address).locator('a.history-link').click();
  await page.waitForSelector(`#record[data-id="${ra.id}"]`);
  await page.waitForSelector(`#results tbody tr[data-id="${ra.id}"]`);
  assert.equal(await page.inputValue('#f-serial'), '200300400');
  assert.deepEqual(await page.$$eval('#results tbody tr', (trs) => trs.map((t) => t.dataset.id)), [ra.id]);
  await page.goBack();

  // The identity fields are kept for the next units.
  await page.reload();
  assert.deepEqual(
    [await page.inputValue('#station-name'), await page.inputValue('#operator'), await page.inputValue('#work-order')],
    ['line-3 station 2', TEST_USERS.supervisor.name, 'WO-2026-117'],
  );
  // A second run of the same unit, set aside and put back in its slot, is its second attempt.
  await page.waitForSelector('#slots .slot:nth-child(2)');
  if ((await nodeCard(page, b.address).getAttribute('data-phase')) !== 'empty') await setAside(page, 2);
  await scanInto(page, 2, '100116001');
  await waitSettled(page, b.address);
  const again = await waitRecord(page, b.address, 'saved');
  assert.notEqual(again.id, rb.id);
  assert.match(again.text, /attempt 2/);
  const list = await allRecords('&serial=100116001');
  assert.deepEqual(
    list.records.map((r) => [r.id, r.attempt]),
    [
      [again.id, 2],
      [rb.id, 1],
    ],
  );
  await page.close();
});

test("a refused record is shown with the server's reason and kept, not retried", async () => {
  const [a] = nodes;
  const page = await browser.context.newPage();
  const recorder = recordAnswers(page, [station.port]);
  const posts = [];
  page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/records') && posts.push(r));
  await openRunScreen(page, station, [a.address]);
  // A work order the server does not take (longer than it keeps).
  await page.evaluate(() => {
    const id = JSON.parse(localStorage.getItem('kelpo-station-identity'));
    localStorage.setItem('kelpo-station-identity', JSON.stringify({ ...id, workOrder: 'W'.repeat(1100) }));
  });
  await page.reload();
  await page.waitForSelector('#slots .slot');
  await scan(page, '999000111');
  await waitSettled(page, a.address);
  const r = await waitRecord(page, a.address, 'refused');
  assert.match(r.text, /refused by the station server: .*\(work_order\)/);
  assert.equal(await page.getAttribute('#refused-count', 'data-count'), '1');
  assert.equal(await pendingCount(page), 0);
  await sleep(2500); // longer than the first pauses between retries
  assert.equal(posts.length, 1, 'a refusal is not sent again');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-refused')]);
  const exported = JSON.parse(
    await download.createReadStream().then(async (s) => {
      let t = '';
      for await (const c of s) t += c;
      return t;
    }),
  );
  assert.equal(exported.length, 1);
  assert.equal(exported[0].id, r.id);
  assert.equal(exported[0].record.serial, '999000111');
  assert.equal((await station.api(`api/records/${r.id}`)).status, 404);
  await screenshot(page, 'records-refused');
  // Kept across a reload (IndexedDB), still refused.
  await page.reload();
  await page.waitForSelector('#refused-count[data-count="1"]');
  await assertStationAnswersDocumented(recorder);
  await page.close();
});

test('server down: the record waits, visibly, and is saved once the server is back', async () => {
  const [, b] = nodes;
  const page = await browser.context.newPage();
  await openRunScreen(page, station, [b.address]);
  await station.kill();
  await scan(page, '500600700');
  await confirmUnknownPass(page);
  await waitSettled(page, b.address);
  const waiting = await waitRecord(page, b.address, 'pending');
  assert.match(waiting.text, /Record waiting to be sent .*the station server cannot be reached/);
  await page.waitForSelector('#pending-count[data-count="1"]');
  assert.match(await page.textContent('#pending-count'), /^1 record waiting to be sent/);
  await screenshot(page, 'records-pending');

  await station.start();
  // The restart ended the session: the page asks for a login, and the record goes after it.
  await logInOnScreen(page);
  const saved = await waitRecord(page, b.address, 'saved', 30000);
  assert.equal(saved.id, waiting.id);
  assert.equal(await pendingCount(page), 0);
  const list = await allRecords('&serial=500600700');
  assert.deepEqual(
    list.records.map((r) => r.id),
    [waiting.id],
  );
  assert.equal(list.total, 1);
  await page.close();
});

test('back online, or Send now: a waiting record goes at once instead of after the pause', async () => {
  const [, b] = nodes;
  const page = await browser.context.newPage();
  await openRunScreen(page, station, [b.address]);
  const cases = [
    [
      '800900100',
      async () => {
        await browser.context.setOffline(true);
        await browser.context.setOffline(false);
      },
    ],
    ['800900200', () => page.click('#send-now')],
  ];
  for (const [serial, sendNow] of cases) {
    await station.kill();
    // The unit of the case before is set aside with the server away: its report waits too.
    const asideWaits = (await nodeCard(page, b.address).getAttribute('data-phase')) !== 'empty';
    if (asideWaits) await setAside(page, 1);
    await scan(page, serial);
    await confirmUnknownPass(page);
    await waitSettled(page, b.address);
    await waitRecord(page, b.address, 'pending');
    // Failed tries lengthen the pause; wait until the next one is more than 3 s away.
    await page.waitForFunction(
      () => {
        const next = document.querySelector('#outbox-status').dataset.nextTry;
        return next && Date.parse(next) - Date.now() > 3000;
      },
      null,
      { timeout: 30000 },
    );
    assert.match(
      await page.textContent('#pending-count'),
      asideWaits
        ? /^1 record and 1 finalize or set-aside report waiting to be sent \(the station server cannot be reached\), next try at /
        : /^1 record waiting to be sent \(the station server cannot be reached\), next try at /,
    );
    await station.start();
    const nextTry = Date.parse(await page.getAttribute('#outbox-status', 'data-next-try'));
    assert.equal((await recordState(page, b.address)).state, 'pending');
    await sendNow();
    // The restart ended the session: the page asks for a login, and the record goes after it.
    await logInOnScreen(page, 'supervisor', 10000);
    await waitRecord(page, b.address, 'saved', 10000);
    assert.ok(Date.now() < nextTry, `${serial}: sent at once, before the pause ended`);
    assert.equal((await allRecords(`&serial=${serial}`)).total, 1);
    await page.waitForSelector('#pending-count[data-count="0"][data-reports="0"]');
    assert.equal(await page.isHidden('#send-now'), true);
  }
  // The unit set aside while the server was away reached its audit trail once it was back,
  // under the user logged in on the page.
  const asides = (await station.api('api/audit?action=set-aside')).body.entries.filter(
    (e) => e.detail.serial === '800900100',
  );
  assert.deepEqual(
    asides.map((e) => [e.actor, e.detail.reason, e.detail.slot]),
    [[TEST_USERS.supervisor.name, 'rework', 'Slot 1']],
  );
  await page.close();
});

// The page's own copy of its waiting records, as IndexedDB holds them.
function outboxEntries(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const req = indexedDB.open('kelpo-station');
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          const all = req.result.transaction('outbox').objectStore('outbox').getAll();
          all.onsuccess = () => resolve(all.result);
          all.onerror = () => reject(all.error);
        };
      }),
  );
}

test('an answer lost after the server stored the record: the retry gets 200, counts as saved, stores nothing twice', async () => {
  const [, b] = nodes;
  const page = await browser.context.newPage();
  await openRunScreen(page, station, [b.address]);
  await station.kill();
  await scan(page, '600700800');
  await confirmUnknownPass(page);
  await waitSettled(page, b.address);
  const waiting = await waitRecord(page, b.address, 'pending');
  const entry = (await outboxEntries(page)).find((e) => e.id === waiting.id);
  assert.equal(entry.state, 'pending');
  await page.close();

  // The server got the record, but the page never heard: the entry still waits in IndexedDB.
  await station.start();
  const first = await station.post(entry.record);
  assert.equal(first.status, 201, first.text);

  const page2 = await browser.context.newPage();
  const answers = [];
  page2.on(
    'response',
    (r) =>
      r.request().method() === 'POST' &&
      r.url().endsWith('/api/records') &&
      answers.push([JSON.parse(r.request().postData()).id, r.status()]),
  );
  const answered = page2.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/records'));
  await logInPage(page2, station);
  await page2.goto(station.url);
  await answered;
  await page2.waitForSelector('#pending-count[data-count="0"]');
  assert.deepEqual(answers, [[waiting.id, 200]]);
  assert.deepEqual(
    (await outboxEntries(page2)).filter((e) => e.id === waiting.id),
    [],
    "saved: the browser's copy is dropped",
  );
  const list = await allRecords('&serial=600700800');
  assert.deepEqual([list.total, list.records.map((r) => r.id)], [1, [waiting.id]]);
  await page2.close();
});

test('50 records in flight when the server is killed: every one stored exactly once', async (t) => {
  const page = await browser.context.newPage();
  await openRunScreen(
    page,
    station,
    nodes.map((n) => n.address),
  );
  const serials = nodes.map((_, i) => `7000000${i}0`);
  const before = (await allRecords()).total;

  // With the server down, ten rounds on five slots leave fifty records waiting in the
  // browser; each unit is set aside after its verdict and scanned again. The first round
  // asks whether each unit passed before; after that this page knows it did not.
  await station.kill();
  for (let round = 0; round < 10; round++) {
    for (const [i, serial] of serials.entries()) {
      await scan(page, serial);
      if (round === 0) await confirmUnknownPass(page);
      await page.waitForFunction(
        (n) => document.querySelectorAll('#slots .slot:not([data-phase="empty"])').length === n,
        i + 1,
      );
    }
    await page.waitForFunction(() => document.querySelectorAll('#slots .slot[data-phase="verdict"]').length === 5);
    await page.waitForFunction(
      (n) => Number(document.querySelector('#pending-count').dataset.count) === n,
      (round + 1) * 5,
    );
    for (let n = 1; n <= 5; n++) await setAside(page, n);
  }
  await page.waitForSelector('#pending-count[data-count="50"]');
  await screenshot(page, 'records-50-pending');
  await page.close(); // nothing is lost with the tab either

  // Back up: a new page takes the fifty from IndexedDB and sends them at once; the server
  // is killed again when the tenth is on its way.
  await station.start();
  const page2 = await browser.context.newPage();
  const sent = [];
  let onKilled;
  const killed = new Promise((r) => (onKilled = r));
  const answers = [];
  page2.on(
    'response',
    (r) => r.request().method() === 'POST' && r.url().endsWith('/api/records') && answers.push(r.status()),
  );
  page2.on('request', (r) => {
    if (r.method() !== 'POST' || !r.url().endsWith('/api/records')) return;
    sent.push(JSON.parse(r.postData()).id);
    if (sent.length === 10) onKilled(station.kill().then(() => true));
  });
  await logInPage(page2, station);
  await page2.goto(station.url);
  assert.equal(
    await Promise.race([killed, sleep(20000).then(() => false)]),
    true,
    'the server was killed while records were being sent',
  );
  // Every request to the dead server has failed; some records are still waiting.
  await page2.waitForSelector('#outbox-status[data-sending="0"]');
  const waitingAfterKill = await pendingCount(page2);
  assert.ok(waitingAfterKill > 0 && waitingAfterKill < 50, `${waitingAfterKill} waiting after the kill`);
  await screenshot(page2, 'records-after-kill');

  // Restarted on the same data directory: the rest goes, the ones stored before are
  // answered 200 and not stored again.
  await station.start();
  // The restart ended the session: the rest goes once the page is logged in again.
  await logInOnScreen(page2, 'supervisor', 40000);
  await page2.waitForSelector('#pending-count[data-count="0"]', { timeout: 40000 });
  const all = await allRecords();
  assert.equal(all.total, before + 50);
  const mine = all.records.filter((r) => serials.includes(r.serial));
  assert.equal(mine.length, 50);
  const ids = new Set(mine.map((r) => r.id));
  assert.equal(ids.size, 50, 'no record stored twice');
  assert.deepEqual([...new Set(sent)].sort(), [...ids].sort(), 'the stored ids are the ones the page made');
  assert.ok(sent.length > 50, `${sent.length} posts: some were sent again after the kill`);
  // 200: stored before the kill, its answer lost with the connection.
  t.diagnostic(
    `${sent.length} posts, answers: ${answers.filter((s) => s === 201).length}×201, ${answers.filter((s) => s === 200).length}×200`,
  );
  // 401: sent after the restart, before the page had logged in again; those waited.
  assert.ok(
    answers.every((s) => s === 200 || s === 201 || s === 401),
    answers.join(' '),
  );
  for (const s of serials) {
    const attempts = mine
      .filter((r) => r.serial === s)
      .map((r) => r.attempt)
      .sort((x, y) => x - y);
    assert.deepEqual(attempts, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10], s);
  }
  for (const id of [...ids].slice(0, 5)) {
    const full = await station.api(`api/records/${id}`);
    assert.equal(full.status, 200);
    assert.equal(full.body.steps.length, 10);
  }
  await page2.close();
});
