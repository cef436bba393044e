// The page-server contract (station/contract.json): the page's module of it is current, and
// the station server agrees with the page on what it holds.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startStation } from '../lib/harness.mjs';
import { HISTOGRAM_STEPS } from '../../../station/js/contract.js';
import { DEFAULT_LIMITS } from '../../../station/js/limits.js';

let station;
before(async () => {
  station = await startStation();
});
after(async () => {
  await station?.stop();
  station?.cleanup();
});

test('station/js/contract.js is what station/contract.json gives', () => {
  const generator = fileURLToPath(new URL('../lib/contract-module.mjs', import.meta.url));
  const r = spawnSync(process.execPath, [generator, '--check'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
});

test("the page's built-in limits are the server's stored version 1 of default", async () => {
  const r = await station.api('api/limit-set?name=default&version=1');
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(r.body.limits, DEFAULT_LIMITS);
});

test('the dashboard has a histogram for each step the page draws, with its unit when empty', async () => {
  const r = await station.api('api/dashboard');
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(
    Object.entries(r.body.histograms).map(([step, h]) => ({ step, unit: h.unit })),
    HISTOGRAM_STEPS.map(({ step, unit }) => ({ step, unit })),
  );
});
