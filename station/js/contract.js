// Generated from station/contract.json by tools/station-tests/lib/contract-module.mjs; do not
// edit (run it after changing the JSON). The station server reads the same file.

function deepFreeze(value) {
  if (value && typeof value === 'object') for (const v of Object.values(value)) deepFreeze(v);
  return Object.freeze(value);
}

// How many times a step may be run for one unit (the first run and its retries).
export const DEFAULT_ATTEMPTS = 3;

// The limits the page runs with when the server gives none; the server stores the same set
// as version 1 of "default".
export const DEFAULT_LIMITS = deepFreeze({
  ping: { kind: 'pattern', pattern: '^OK$', text: 'OK', unit: '', attempts: 3 },
  snRead: {
    kind: 'pattern',
    pattern: '^[0-9A-Z][0-9A-Z-]{0,63}$',
    text: 'capital letters, digits and dashes',
    unit: '',
    attempts: 3,
  },
  fw: {
    kind: 'pattern',
    pattern: '^[0-9]+(\\.[0-9]+)+$',
    text: 'numbers separated by full stops',
    unit: '',
    attempts: 3,
  },
  wifi: { kind: 'range', low: -75, high: -10, unit: 'dBm', attempts: 3 },
  connectivity: { kind: 'pattern', pattern: '^WIFI$', text: 'WIFI', unit: '', attempts: 3 },
  ble: { kind: 'range', low: -90, high: 0, unit: 'dBm', attempts: 3 },
  temp: { kind: 'range', low: 5, high: 50, unit: '°C', attempts: 3 },
  clock: { kind: 'range', low: -2, high: 2, unit: 's', attempts: 3 },
});

// Names the records carry for the sequence steps.
export const STEP_NAMES = deepFreeze({
  ping: 'ping',
  snRead: 'serial_number',
  snProgram: 'serial_program',
  snReadback: 'serial_readback',
  fw: 'firmware',
  wifi: 'wifi_signal',
  connectivity: 'connectivity_mode',
  ble: 'ble_signal',
  temp: 'temperature',
  clock: 'clock_offset',
});

// A unit's verdict as a record stores it: PASS, FAIL for a measurement out of its limits,
// ERROR for a unit that got no answer or was cut off.
export const RECORD_VERDICTS = deepFreeze(['PASS', 'FAIL', 'ERROR']);

// The steps whose readings get a histogram on the dashboard, in order, with their units.
export const HISTOGRAM_STEPS = deepFreeze([
  { step: 'wifi_signal', unit: 'dBm' },
  { step: 'ble_signal', unit: 'dBm' },
  { step: 'temperature', unit: '°C' },
  { step: 'clock_offset', unit: 's' },
]);

// The rule for a limit set name: a pattern for the whole name, and the rule in words.
export const LIMIT_SET_NAME = deepFreeze({
  pattern: '^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$',
  text: 'letters, digits, ".", "_" and "-", up to 64',
});

// The rule for a software version a record carries (the page's and the server's).
export const SOFTWARE_VERSION = deepFreeze({
  pattern: '^[0-9A-Za-z][0-9A-Za-z.+~-]{0,63}$',
  text: '1 to 64 letters, digits, ".", "+", "~" and "-", a letter or digit first',
});
