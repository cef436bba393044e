// The history and dashboard pages against the real station server, filled with known
// records through its API; and a write from a page of another origin, refused.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { axeSerious, launchBrowser, logInPage, recordAnswers, ROOT, startStation } from '../lib/harness.mjs';
import { StationChecker } from '../lib/station-openapi-check.mjs';
import { junitSummary, screenshot } from '../lib/page.mjs';
import { GOOD, seedRecord } from '../lib/seed.mjs';

const checker = new StationChecker(join(ROOT, 'docs/station-openapi.yaml'));
let station, browser;

before(async () => {
  await Promise.all([startStation().then((s) => (station = s)), launchBrowser().then((b) => (browser = b))]);
});

after(async () => {
  await browser?.close();
  await station?.stop();
  station?.cleanup();
});

// Every answer the page got from the station server is as its API description says.
async function assertStationAnswersDocumented(recorder) {
  const answers = await recorder.all();
  assert.ok(answers.length > 0);
  for (const { request, answer } of answers)
    assert.deepEqual(checker.check(request, answer), [], request.split('\r\n')[0]);
}

async function seed(records) {
  for (const r of records) {
    const a = await station.post(r);
    assert.equal(a.status, 201, a.text);
  }
}

test('history: every attempt of a unit, newest first, each opening its full record; filters and exports', async () => {
  const serial = '123456789';
  const attempts = [
    seedRecord({ serial, startedAt: '2026-03-02T08:00:00Z', values: { ...GOOD, wifi_signal: -80 }, workOrder: 'WO-7' }),
    seedRecord({
      serial,
      startedAt: '2026-03-02T09:30:00Z',
      values: { ...GOOD, temperature: 61.5 },
      workOrder: 'WO-7',
    }),
    seedRecord({ serial, startedAt: '2026-03-03T07:15:00Z', values: GOOD, workOrder: 'WO-8' }),
  ];
  const other = seedRecord({ serial: '987654321', startedAt: '2026-03-02T10:00:00Z', values: GOOD, workOrder: 'WO-7' });
  await seed([attempts[0], other, attempts[1], attempts[2]]);

  const page = await browser.context.newPage();
  const recorder = recordAnswers(page, [station.port]);
  await logInPage(page, station);
  await page.goto(`${station.url}history.html`);
  await page.fill('#f-serial', serial);
  await page.click('#filters button[type="submit"]');
  await page.waitForFunction((s) => {
    const rows = [...document.querySelectorAll('#results tbody tr')];
    return rows.length > 0 && rows.every((r) => r.querySelector('.serial').textContent === s);
  }, serial);
  const rows = await page.$$eval('#results tbody tr', (trs) =>
    trs.map((tr) => [
      tr.dataset.id,
      tr.querySelector('.attempt').textContent,
      tr.querySelector('.verdict').textContent,
    ]),
  );
  assert.deepEqual(rows, [
    [attempts[2].id, '3', 'PASS'],
    [attempts[1].id, '2', 'FAIL'],
    [attempts[0].id, '1', 'FAIL'],
  ]);
  assert.match(await page.textContent('#summary'), /^3 records$/);

  // The oldest attempt opens from the keyboard (Tab to its row, Enter), with all its steps
  // as posted: names and limits in words.
  await page.focus(`#results tbody tr[data-id="${attempts[1].id}"]`);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), attempts[0].id);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#record[data-id="${attempts[0].id}"]`);
  const steps = await page.$$eval('#record tbody tr', (trs) =>
    trs.map((tr) => [...tr.querySelectorAll('td')].slice(0, 7).map((td) => td.textContent)),
  );
  assert.equal(steps.length, attempts[0].steps.length);
  assert.deepEqual(
    steps.find((s) => s[0] === 'Wi-Fi signal'),
    ['Wi-Fi signal', '-80', 'dBm', '-75 … -10 dBm', 'FAIL', 'below -75', '200'],
  );
  assert.deepEqual(steps.find((s) => s[0] === 'Firmware version').slice(0, 5), [
    'Firmware version',
    '01.04.02.1130',
    '',
    'numbers separated by full stops',
    'PASS',
  ]);
  const meta = await page.$$eval('#record dl.meta dt', (dts) =>
    Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
  );
  assert.equal(meta['Work order'], 'WO-7');
  assert.equal(meta['Attempt'], '1');
  assert.equal(meta['Limit set'], 'default version 0');
  assert.equal(meta['Record id'], attempts[0].id);
  await screenshot(page, 'history-serial');
  assert.deepEqual(await axeSerious(page), [], 'history with a record open');
  // Checked before the reload: a left document's answer bodies are gone.
  await assertStationAnswersDocumented(recorder);

  // The address keeps the search and the open record: a reload shows the same.
  await page.reload();
  await page.waitForSelector(`#record[data-id="${attempts[0].id}"]`);
  assert.equal(await page.inputValue('#f-serial'), serial);

  // Filters: verdict and work order (any serial), then a time range.
  await page.fill('#f-serial', '');
  await page.selectOption('#f-verdict', 'PASS');
  await page.fill('#f-work-order', 'WO-7');
  await page.click('#filters button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#summary').textContent === '1 record');
  assert.deepEqual(await page.$$eval('#results tbody tr', (trs) => trs.map((t) => t.dataset.id)), [other.id]);
  assert.equal(await page.isHidden('#record'), true, 'a new search closes the record shown');
  assert.equal(new URL(page.url()).searchParams.has('record'), false);

  await page.selectOption('#f-verdict', '');
  await page.fill('#f-work-order', '');
  // datetime-local takes the browser's local time; the test's browser runs in the machine's zone.
  // Whole minutes: the browser drops zero seconds from the value, and the browser driver then
  // takes a value with ":00" seconds for a malformed one.
  const local = (iso) =>
    page.evaluate((i) => {
      const t = new Date(i);
      const p = (n) => String(n).padStart(2, '0');
      return `${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())}T${p(t.getHours())}:${p(t.getMinutes())}`;
    }, iso);
  await page.fill('#f-from', await local('2026-03-02T09:00:00Z'));
  await page.fill('#f-to', await local('2026-03-02T23:00:00Z'));
  await page.click('#filters button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#summary').textContent === '2 records');
  assert.deepEqual(await page.$$eval('#results tbody tr', (trs) => trs.map((t) => t.dataset.id)), [
    other.id,
    attempts[1].id,
  ]);

  // The export links carry the same selection to the server.
  const csvHref = await page.getAttribute('#export-csv', 'href');
  const q = new URL(csvHref, station.url).searchParams;
  assert.deepEqual(
    [q.get('format'), q.get('from'), q.get('to'), q.has('serial'), q.has('verdict')],
    ['csv', '2026-03-02T09:00:00Z', '2026-03-02T23:00:00Z', false, false],
  );
  const csv = await page.request.get(new URL(csvHref, station.url).href);
  assert.equal(csv.status(), 200);
  assert.match(csv.headers()['content-disposition'] ?? '', /attachment/);
  const csvText = await csv.text();
  for (const id of [other.id, attempts[1].id]) assert.ok(csvText.includes(id), `${id} in the CSV`);
  assert.ok(!csvText.includes(attempts[0].id) && !csvText.includes(attempts[2].id), 'only the selection is exported');
  const json = await page.request.get(new URL(await page.getAttribute('#export-json', 'href'), station.url).href);
  assert.equal(json.status(), 200);
  const jsonText = await json.text();
  assert.ok(jsonText.includes(attempts[1].id) && !jsonText.includes(attempts[2].id));
  JSON.parse(jsonText);
  const xml = await page.request.get(new URL(await page.getAttribute('#export-junit', 'href'), station.url).href);
  assert.equal(xml.status(), 200);
  const junit = await junitSummary(page, await xml.text());
  assert.equal(junit.error, undefined);
  assert.equal(junit.suites.length, 2);
  const failed = junit.suites.flatMap((s) => s.cases).filter((c) => c.outcome === 'fail');
  assert.equal(failed.length, 1, 'the second attempt failed on temperature only');
  await screenshot(page, 'history-filtered');
  await assertStationAnswersDocumented(recorder);
  await page.close();
});

test('dashboard: yields, Pareto of failures, histograms with their limits, units per hour', async () => {
  // Five units between 08:00 and 10:00 on 5 January 2026:
  //   U1 passes first time; U2 fails Wi-Fi, then passes; U3 fails temperature three times;
  //   U4 fails Wi-Fi and BLE; U5 passes first time.
  const day = (hm) => `2026-01-05T${hm}:00Z`;
  const U = (n) => `55500000${n}`;
  await seed([
    seedRecord({ serial: U(1), startedAt: day('08:05'), values: GOOD }),
    seedRecord({ serial: U(2), startedAt: day('08:10'), values: { ...GOOD, wifi_signal: -82 } }),
    seedRecord({ serial: U(2), startedAt: day('08:20'), values: { ...GOOD, wifi_signal: -41 } }),
    seedRecord({ serial: U(3), startedAt: day('09:05'), values: { ...GOOD, temperature: 55 } }),
    seedRecord({ serial: U(3), startedAt: day('09:10'), values: { ...GOOD, temperature: 57 } }),
    seedRecord({ serial: U(3), startedAt: day('09:15'), values: { ...GOOD, temperature: 58 } }),
    seedRecord({ serial: U(4), startedAt: day('09:30'), values: { ...GOOD, wifi_signal: -90, ble_signal: -95 } }),
    seedRecord({ serial: U(5), startedAt: day('09:40'), values: { ...GOOD, clock_offset: -1.4 } }),
    // Outside the period: must not count.
    seedRecord({ serial: U(6), startedAt: '2026-01-06T12:00:00Z', values: { ...GOOD, wifi_signal: -99 } }),
  ]);

  const page = await browser.context.newPage();
  await logInPage(page, station);
  const recorder = recordAnswers(page, [station.port]);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${station.url}dashboard.html?from=${day('08:00')}&to=${day('10:00')}`);
  await page.waitForSelector('body[data-loaded]');
  assert.deepEqual(errors, []);
  assert.deepEqual(await axeSerious(page), [], 'the dashboard');
  assert.equal(await page.evaluate(() => typeof window.Chart), 'function', 'Chart.js came from the station server');
  assert.deepEqual(
    [
      await page.textContent('#units'),
      await page.textContent('#records'),
      await page.textContent('#first-pass-yield'),
      await page.textContent('#final-yield'),
    ],
    ['5', '8', '40.0 %', '60.0 %'],
  );

  const chart = (id) =>
    page.evaluate((i) => {
      const c = window.Chart.getChart(document.querySelector(`#${i} canvas`));
      return c
        ? {
            labels: c.data.labels,
            data: c.data.datasets.map((d) => d.data),
            types: c.data.datasets.map((d) => d.type ?? c.config.type),
            limits: c.options.plugins.limitLines?.lines ?? null,
          }
        : null;
    }, id);
  const pareto = await chart('c-pareto');
  assert.deepEqual(pareto.labels, ['temperature', 'wifi_signal', 'ble_signal']);
  assert.deepEqual(pareto.data, [
    [3, 2, 1],
    [50, 83.3, 100],
  ]);
  assert.deepEqual(pareto.types, ['bar', 'line']);

  const perHour = await chart('c-units-per-hour');
  assert.deepEqual(
    perHour.data[0].filter((n) => n > 0),
    [2, 3],
    'two units in the first hour, three in the second',
  );

  const expect = {
    wifi_signal: { n: 8, low: -75, high: -10 },
    ble_signal: { n: 8, low: -90, high: 0 },
    temperature: { n: 8, low: 5, high: 50 },
    clock_offset: { n: 8, low: -2, high: 2 },
  };
  for (const [name, e] of Object.entries(expect)) {
    const h = await chart(`c-${name}`);
    assert.ok(h, `${name} drawn`);
    assert.equal(
      h.data[0].reduce((t, v) => t + v, 0),
      e.n,
      `${name}: every record's value in a bin`,
    );
    assert.deepEqual(
      h.limits.map((l) => l.value),
      [e.low, e.high],
      name,
    );
  }
  // The limit lines are on the canvas: columns of the limit colour, two of them.
  const columns = await page.evaluate(() => {
    const canvas = document.querySelector('#c-wifi_signal canvas');
    const c = window.Chart.getChart(canvas);
    const { top, bottom, left, right } = c.chartArea;
    const img = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const r = window.devicePixelRatio;
    const hits = [];
    for (let x = Math.floor(left * r); x < Math.ceil(right * r); x++) {
      let n = 0;
      for (let y = Math.floor(top * r); y < Math.ceil(bottom * r); y++) {
        const i = (y * canvas.width + x) * 4;
        if (Math.abs(img[i] - 0xc2) < 16 && Math.abs(img[i + 1] - 0x18) < 16 && Math.abs(img[i + 2] - 0x5b) < 16) n++;
      }
      if (n > (bottom - top) * r * 0.3) hits.push(x);
    }
    // Adjacent columns are one line.
    return hits.filter((x, i) => i === 0 || x - hits[i - 1] > 2).length;
  });
  assert.equal(columns, 2, 'two dashed limit lines on the Wi-Fi histogram');
  await screenshot(page, 'dashboard');

  // Another period: the unit outside the first one alone.
  await page.fill('#p-from', await page.evaluate(() => '2026-01-06T00:00'));
  await page.fill('#p-to', await page.evaluate(() => '2026-01-07T00:00'));
  await page.click('#period button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#records').textContent === '1');
  assert.equal(await page.textContent('#first-pass-yield'), '0.0 %');
  await assertStationAnswersDocumented(recorder);
  await page.close();
});

test('a write from a page of another origin is refused and stores nothing, though the browser holds a session', async () => {
  const page = await browser.context.newPage();
  // Another origin on the same machine: the same site for the cookie (SameSite lets it go), so
  // only the CSRF token, which that page cannot read, stands between it and the records.
  const other = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>another origin</title>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const statuses = [];
  page.on('response', (r) => {
    if (r.url().startsWith(`${station.url}api/records`) && r.request().method() === 'POST') statuses.push(r.status());
  });
  try {
    await logInPage(page, station);
    const total = async () => (await station.api('api/records?limit=1')).body.total;
    const before = await total();
    const record = seedRecord({ serial: '555000111', startedAt: '2026-03-04T08:00:00Z', values: GOOD });
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const tried = await page.evaluate(
      async ({ url, body }) => {
        const out = {};
        // A simple request goes without a preflight, the cookie with it.
        try {
          await fetch(`${url}api/records`, {
            method: 'POST',
            mode: 'no-cors',
            credentials: 'include',
            headers: { 'Content-Type': 'text/plain' },
            body,
          });
          out.simple = 'sent';
        } catch {
          out.simple = 'blocked';
        }
        // With a token header the browser asks first, and the station does not allow it.
        try {
          await fetch(`${url}api/records`, {
            method: 'POST',
            credentials: 'include',
            headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': 'guessed' },
            body,
          });
          out.withToken = 'sent';
        } catch {
          out.withToken = 'blocked';
        }
        return out;
      },
      { url: station.url, body: JSON.stringify(record) },
    );
    assert.deepEqual(tried, { simple: 'sent', withToken: 'blocked' });
    assert.deepEqual(statuses, [403], 'the simple request reached the station and was refused');
    assert.equal(await total(), before, 'nothing was stored');
    assert.equal((await station.api(`api/records/${record.id}`)).status, 404);
  } finally {
    await page.close();
    // The browser keeps its connection to the other origin open: closed here, or close()
    // waits for it.
    other.closeAllConnections();
    await new Promise((resolve) => other.close(resolve));
  }
});
