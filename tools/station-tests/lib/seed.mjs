// Finished records as the page posts them, for filling a station server with known data.
import { randomUUID } from 'node:crypto';

const LIMITS = {
  wifi_signal: { unit: 'dBm', low: -75, high: -10 },
  ble_signal: { unit: 'dBm', low: -90, high: 0 },
  temperature: { unit: '°C', low: 5, high: 50 },
  clock_offset: { unit: 's', low: -2, high: 2 },
};

function within(v, l) {
  return (l.low === null || v >= l.low) && (l.high === null || v <= l.high);
}

// values: { wifi_signal, ble_signal, temperature, clock_offset } (numbers); the verdict of
// each step and of the record follow from the limits above.
export function seedRecord({
  serial,
  startedAt,
  values,
  workOrder = 'WO-1',
  station = 'line-1',
  operator = 'op',
  id = randomUUID(),
}) {
  const t0 = Date.parse(startedAt);
  let t = t0;
  const at = (ms) => new Date(ms).toISOString();
  const steps = [];
  const add = (name, value, unit, limits, verdict, note = '') => {
    const start = t;
    t += 120;
    steps.push({
      name,
      value,
      unit,
      low: limits?.low ?? null,
      high: limits?.high ?? null,
      pattern: limits?.pattern ?? null,
      verdict,
      note,
      http_status: 200,
      body: JSON.stringify({ status: 'OK', value }),
      started_at: at(start),
      ended_at: at(t),
      attempt: 1,
    });
  };
  add('ping', 'OK', '', { pattern: '^OK$' }, 'PASS');
  add('serial_number', serial, '', { pattern: '^[0-9]{9}$' }, /^[0-9]{9}$/.test(serial) ? 'PASS' : 'FAIL');
  add('firmware', '01.04.02.1130', '', { pattern: '^[0-9]+(\\.[0-9]+)+$' }, 'PASS');
  for (const [name, l] of Object.entries(LIMITS)) {
    const v = values[name];
    const ok = within(v, l);
    add(name, v, l.unit, l, ok ? 'PASS' : 'FAIL', ok ? '' : v < l.low ? `below ${l.low}` : `above ${l.high}`);
  }
  return {
    id,
    serial,
    station,
    operator,
    work_order: workOrder,
    node_address: '127.0.0.1:3000',
    firmware: '01.04.02.1130',
    sn_read: serial,
    sn_programmed: '',
    limit_set: { name: 'default', version: 0 },
    started_at: at(t0),
    ended_at: at(t),
    verdict: steps.every((s) => s.verdict === 'PASS') ? 'PASS' : 'FAIL',
    steps,
  };
}

export const GOOD = { wifi_signal: -50, ble_signal: -60, temperature: 25, clock_offset: 0.2 };
