// What the station page shows, read from its DOM.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { OUT } from './harness.mjs';

export function nodeCard(page, address) {
  return page.locator(`.node[data-address="${address}"]`);
}

// Waits until the node is no longer running; gives its state.
export async function waitSettled(page, address, timeout = 20000) {
  const card = nodeCard(page, address);
  await card.waitFor();
  await page.waitForFunction(
    (a) => {
      const c = document.querySelector(`.node[data-address="${a}"]`);
      return c && c.dataset.state !== 'running' && !c.querySelector('tr[data-verdict="running"]');
    },
    address,
    { timeout },
  );
  return card.getAttribute('data-state');
}

// { stepId: { verdict, value, note } } as shown.
export async function shownSteps(page, address) {
  return page.evaluate((a) => {
    const out = {};
    for (const row of document.querySelectorAll(`.node[data-address="${a}"] tbody tr`)) {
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
  await page.waitForSelector(`.node[data-address="${address}"] .record-status[data-record="${state}"]`, { timeout });
  return recordState(page, address);
}

// Records the page holds back, as the header counts them.
export async function pendingCount(page) {
  return Number(await page.getAttribute('#pending-count', 'data-count'));
}
