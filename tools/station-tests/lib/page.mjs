// What the station page shows, read from its DOM.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { logInPage, OUT, TEST_USERS } from './harness.mjs';

// The tile of the slot wired to the node at this address.
export function nodeCard(page, address) {
  return page.locator(`.slot[data-address="${address}"]`);
}

// Waits until the slot's unit has its verdict; gives the node's state.
export async function waitSettled(page, address, timeout = 20000) {
  const card = nodeCard(page, address);
  await card.waitFor();
  await page.waitForFunction(
    (a) => {
      const c = document.querySelector(`.slot[data-address="${a}"]`);
      return c && c.dataset.phase === 'verdict' && !c.querySelector('tr[data-verdict="running"]');
    },
    address,
    { timeout },
  );
  return card.getAttribute('data-state');
}

// The station of the tests' shifts.
export const STATION = 'line-2 station 4';

// Opens the run screen of a station whose slots are wired to these node addresses ("Slot 1"
// onwards; a fixture barcode each when given), with a shift already started.
export async function openRunScreen(
  page,
  station,
  addresses,
  { fixtures = [], name = STATION, operator = 'Iris Pohl', workOrder = 'WO-2026-301', role = 'supervisor' } = {},
) {
  const slots = addresses.map((address, i) => ({ name: `Slot ${i + 1}`, address, fixture: fixtures[i] ?? '' }));
  const r = await station.setSlots(name, slots);
  if (r.status !== 200) throw new Error(`slots not set: ${r.status} ${r.text}`);
  acceptLeaving(page);
  // Logged in first: every page of the station asks for a login otherwise.
  await logInPage(page, station, role);
  // The settings page of the same origin: the run screen, once loaded, writes its slots back.
  await page.goto(`${station.url}settings.html`);
  // A fresh screen: no slot state kept from an earlier test of this origin.
  await page.evaluate(
    (id) => {
      localStorage.setItem('kelpo-station-identity', JSON.stringify(id));
      localStorage.setItem('kelpo-station-shift-started', new Date().toISOString());
      // Emptied, not deleted: another page of this origin may hold the database open.
      return new Promise((resolve) => {
        const req = indexedDB.open('kelpo-station-live');
        req.onerror = () => resolve();
        req.onsuccess = () => {
          const db = req.result;
          if (!db.objectStoreNames.contains('slots')) {
            // Made just now by this open: gone again, for the page to make as it does.
            db.close();
            const del = indexedDB.deleteDatabase('kelpo-station-live');
            del.onsuccess = del.onerror = del.onblocked = () => resolve();
            return undefined;
          }
          const tx = db.transaction('slots', 'readwrite');
          tx.objectStore('slots').clear();
          tx.oncomplete = tx.onerror = () => {
            db.close();
            resolve();
          };
          return undefined;
        };
      });
    },
    { station: name, operator, workOrder },
  );
  await page.goto(station.url);
  await page.waitForSelector(`#slots .slot:nth-child(${slots.length})`);
  await page.waitForSelector('#scan-serial:focus');
}

// Logs in again on the page's own login screen (badge, then PIN), once it shows.
export async function logInOnScreen(page, role = 'supervisor', timeout = 30000) {
  const u = TEST_USERS[role];
  await page.waitForSelector('#login[open] #login-name', { timeout });
  await page.fill('#login-name', u.name);
  await page.press('#login-name', 'Enter');
  await page.fill('#login-pin', u.pin);
  await page.press('#login-pin', 'Enter');
  await page.waitForSelector('#login', { state: 'hidden' });
}

// Leaving the page while a unit runs or waits makes the browser ask: the tests leave, and
// count how often it asked (page.leaveAsked).
export function acceptLeaving(page) {
  if (page.leaveAsked !== undefined) return;
  page.leaveAsked = 0;
  page.on('dialog', (d) => {
    if (d.type() !== 'beforeunload') return;
    page.leaveAsked += 1;
    d.accept().catch(() => {});
  });
}

// A barcode scanner: the characters one by one, then Enter.
export async function scan(page, text) {
  await page.focus('#scan-serial');
  await page.keyboard.type(text, { delay: 4 });
  await page.keyboard.press('Enter');
}

// Scans a unit into the slot of this number (selected first by its number).
export async function scanInto(page, number, serial) {
  await scan(page, String(number));
  await page.waitForSelector(`#slots .slot:nth-child(${number})[data-selected="true"]`);
  await scan(page, serial);
  await page.waitForSelector(`#slots .slot:nth-child(${number}):not([data-phase="empty"])`);
}

// Scans the units at once, each into the lowest free slot, as a fast scanner does: they run
// side by side.
export async function scanEach(page, serials) {
  await page.evaluate((list) => {
    const input = document.querySelector('#scan-serial');
    for (const serial of list) {
      input.value = serial;
      document.querySelector('#scan-form').requestSubmit();
    }
  }, serials);
  for (let i = 1; i <= serials.length; i++)
    await page.waitForSelector(`#slots .slot:nth-child(${i}):not([data-phase="empty"])`);
}

// Sets this browser's run settings (the engineer's screen keeps them).
export async function setRunSettings(page, settings) {
  await page.evaluate(
    (s) =>
      localStorage.setItem('kelpo-station-run-settings', JSON.stringify({ bleAddress: 'C2:B6:48:17:48:A8', ...s })),
    settings,
  );
}

// Sets the unit of the slot of this number aside for rework (its number, Escape, a reason,
// Enter).
export async function setAside(page, number, reason = 'rework') {
  await scan(page, String(number));
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dialog[open] #set-aside-reason:focus');
  await page.keyboard.type(reason);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#slots .slot:nth-child(${number})[data-phase="empty"]`);
}

// The station server cannot say whether the unit passed before: the operator says test it.
export async function confirmUnknownPass(page) {
  await page.waitForSelector('#dialog[open] button[value="test"]');
  await page.click('#dialog button[value="test"]');
  await page.waitForSelector('#dialog:not([open])', { state: 'attached' });
}

// Opens the steps of the slot's tile.
export async function openSteps(page, address) {
  await page.$eval(`.slot[data-address="${address}"] details.steps`, (d) => (d.open = true));
}

// { stepId: { verdict, value, note } } as shown.
export async function shownSteps(page, address) {
  return page.evaluate((a) => {
    const out = {};
    for (const row of document.querySelectorAll(`.slot[data-address="${a}"] tbody tr`)) {
      out[row.dataset.step] = {
        verdict: row.dataset.verdict,
        value: row.querySelector('td.value').textContent,
        unit: row.querySelector('td.unit').textContent,
        limits: row.querySelector('td.limits').textContent,
        note: row.querySelector('td.note').textContent,
      };
    }
    return out;
  }, address);
}

export async function screenshot(page, name) {
  const path = join(OUT, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

// Clicks an export button and gives the downloaded text.
export async function exportText(page, button) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
  const path = join(OUT, download.suggestedFilename());
  await download.saveAs(path);
  return { name: download.suggestedFilename(), text: readFileSync(path, 'utf8') };
}

// Parses XML in the page (the browser's own parser); counts of the JUnit elements.
export async function junitSummary(page, xml) {
  return page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, 'application/xml');
    if (doc.querySelector('parsererror')) return { error: doc.querySelector('parsererror').textContent };
    const root = doc.documentElement;
    return {
      root: root.tagName,
      tests: Number(root.getAttribute('tests')),
      failures: Number(root.getAttribute('failures')),
      errors: Number(root.getAttribute('errors')),
      skipped: Number(root.getAttribute('skipped')),
      suites: [...doc.querySelectorAll('testsuite')].map((s) => ({
        name: s.getAttribute('name'),
        tests: Number(s.getAttribute('tests')),
        cases: [...s.querySelectorAll('testcase')].map((c) => ({
          name: c.getAttribute('name'),
          outcome: c.querySelector('failure')
            ? 'fail'
            : c.querySelector('error')
              ? 'error'
              : c.querySelector('skipped')
                ? 'skipped'
                : 'pass',
          message: c.querySelector('failure,error,skipped')?.getAttribute('message') ?? null,
        })),
      })),
    };
  }, xml);
}

// The saving state of a node's last record as its card shows it.
export async function recordState(page, address) {
  const s = nodeCard(page, address).locator('.record-status');
  if ((await s.count()) === 0) return null;
  return {
    state: await s.getAttribute('data-record'),
    id: await s.getAttribute('data-record-id'),
    text: await s.textContent(),
  };
}

// Waits until the node's card shows its record in the given state ("saved", "pending", ...).
export async function waitRecord(page, address, state, timeout = 20000) {
  await page.waitForSelector(`.slot[data-address="${address}"] .record-status[data-record="${state}"]`, { timeout });
  return recordState(page, address);
}

// Records the page holds back, as the header counts them.
export async function pendingCount(page) {
  return Number(await page.getAttribute('#pending-count', 'data-count'));
}
