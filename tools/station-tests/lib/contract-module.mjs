// Writes station/js/contract.js, the page's module of the page-server contract, from
// station/contract.json (which the station server reads at build time), formatted as the
// format check wants it. With --check it only compares and fails when the module is stale.
//   usage: node tools/station-tests/lib/contract-module.mjs [--check]
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as prettier from 'prettier';

const root = join(dirname(fileURLToPath(import.meta.url)), '../../..');
const source = join(root, 'station/contract.json');
const target = join(root, 'station/js/contract.js');

const contract = JSON.parse(readFileSync(source, 'utf8'));
const constant = (name, value) => `export const ${name} = deepFreeze(${JSON.stringify(value)});\n`;
const text = [
  '// Generated from station/contract.json by tools/station-tests/lib/contract-module.mjs; do not',
  '// edit (run it after changing the JSON). The station server reads the same file.',
  '',
  'function deepFreeze(value) {',
  "  if (value && typeof value === 'object') for (const v of Object.values(value)) deepFreeze(v);",
  '  return Object.freeze(value);',
  '}',
  '',
  '// How many times a step may be run for one unit (the first run and its retries).',
  `export const DEFAULT_ATTEMPTS = ${JSON.stringify(contract.defaultAttempts)};`,
  '',
  '// The limits the page runs with when the server gives none; the server stores the same set',
  '// as version 1 of "default".',
  constant('DEFAULT_LIMITS', contract.defaultLimits),
  '// Names the records carry for the sequence steps.',
  constant('STEP_NAMES', contract.stepNames),
  "// A unit's verdict as a record stores it: PASS, FAIL for a measurement out of its limits,",
  '// ERROR for a unit that got no answer or was cut off.',
  constant('RECORD_VERDICTS', contract.recordVerdicts),
  '// The steps whose readings get a histogram on the dashboard, in order, with their units.',
  constant('HISTOGRAM_STEPS', contract.histogramSteps),
  '// The rule for a limit set name: a pattern for the whole name, and the rule in words.',
  constant('LIMIT_SET_NAME', contract.limitSetName),
  "// The rule for a software version a record carries (the page's and the server's).",
  constant('SOFTWARE_VERSION', contract.softwareVersion),
].join('\n');

const options = (await prettier.resolveConfig(target)) ?? {};
const formatted = await prettier.format(text, { ...options, filepath: target });
if (process.argv.includes('--check')) {
  let current = '';
  try {
    current = readFileSync(target, 'utf8');
  } catch {
    // missing: stale
  }
  if (current !== formatted) {
    console.error(`${target} is not what station/contract.json gives (run node ${fileURLToPath(import.meta.url)})`);
    process.exit(1);
  }
} else {
  writeFileSync(target, formatted);
}
