// The page-server contract (station/contract.json): the page's module of it is current, and
// the station server agrees with the page on what it holds.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startStation } from '../lib/harness.mjs';
import { HISTOGRAM_STEPS, SOFTWARE_VERSION } from '../../../station/js/contract.js';
import { DEFAULT_LIMITS } from '../../../station/js/limits.js';
import { PAGE_VERSION } from '../../../station/js/version.js';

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

// Every record the page makes carries its version, which the server checks against the same
// rule: a page version outside it would have every record refused.
test("the page's and the server's versions obey the rule records are checked against", async () => {
  const rule = new RegExp(SOFTWARE_VERSION.pattern);
  assert.match(PAGE_VERSION, rule);
  const health = await station.api('api/health');
  assert.equal(health.status, 200, health.text);
  assert.match(health.body.version, rule);
  for (const bad of ['', ' 1.0', '1.0 beta', '-1.0', '1'.repeat(65)]) assert.doesNotMatch(bad, rule, bad);
});
