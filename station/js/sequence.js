// The test sequence of one node: each step asks the node once, and its result carries the
// value, unit, limits and verdict. A step that gets no answer ends the sequence and tells
// why: the node never answered, the request timed out, or the service ended.
import { call, nodeBase } from './api.js';
import { judge } from './limits.js';

export const STEPS = [
  { id: 'ping', name: 'Ping' },
  { id: 'snRead', name: 'Serial number' },
  { id: 'snProgram', name: 'Program serial number' },
  { id: 'snReadback', name: 'Serial number read back' },
  { id: 'fw', name: 'Firmware version' },
  { id: 'wifi', name: 'Wi-Fi signal' },
  { id: 'connectivity', name: 'Connectivity mode' },
  { id: 'ble', name: 'BLE endpoint' },
  { id: 'temp', name: 'Temperature' },
  { id: 'clock', name: 'Clock offset' },
  { id: 'finalize', name: 'Finalize' },
];

// What a node in mock mode answers from its built-in samples.
const MOCK_SAMPLES = { snRead: '100116001', fw: '00.10.00.0897', wifi: -45 };

// Node states shown on the page.
export const STATE_TEXT = {
  idle: 'Not run',
  running: 'Running',
  passed: 'Passed',
  failed: 'Failed',
  'no-answer': 'No answer: nothing listens at this address',
  timeout: 'Timed out: the node accepted the request but did not answer',
  'service-ended': 'Service ended: connection closed without an answer',
  'closed-without-answer': 'Connection closed without an answer (the service still runs)',
  finalized: 'Finalized: the service has ended',
};

export function newNode(address, newSn = '') {
  return {
    address: address.trim(),
    newSn: newSn.trim(),
    state: 'idle',
    mock: false,
    startedAt: null,
    finishedAt: null,
    steps: STEPS.map((s) => ({ id: s.id, name: s.name, verdict: 'not-run', value: null, unit: '', limit: null, note: '' })),
  };
}

function step(node, id) {
  return node.steps.find((s) => s.id === id);
}

// What a failed call says about the node: one of the states above.
async function classifyFailure(ctx, base, result, answeredBefore) {
  if (result.kind === 'timeout') return 'timeout';
  const probe = await call(ctx.fetch, base, 'GET', '/_ping', { timeoutMs: Math.min(ctx.timeoutMs, 2000) });
  if (probe.kind === 'answer') return 'closed-without-answer';
  return answeredBefore ? 'service-ended' : 'no-answer';
}

export async function runSequence(node, ctx) {
  const base = nodeBase(node.address);
  const now = ctx.now ?? (() => Date.now());
  const update = () => ctx.onUpdate?.(node);
  Object.assign(node, newNode(node.address, node.newSn), { state: 'running', startedAt: new Date(now()).toISOString() });
  update();
  let answered = false;

  // Runs one request for a step; gives the answer, or null after marking the node.
  const ask = async (id, method, path, json) => {
    const s = step(node, id);
    s.verdict = 'running';
    update();
    const result = await call(ctx.fetch, base, method, path, { json, timeoutMs: ctx.timeoutMs });
    s.durationMs = result.ms;
    s.startedAt = new Date(result.started).toISOString();
    if (result.kind === 'answer') {
      answered = true;
      s.http = { method, path, status: result.status, body: result.text };
      return result;
    }
    node.state = await classifyFailure(ctx, base, result, answered);
    s.verdict = 'error';
    s.note = STATE_TEXT[node.state];
    return null;
  };
  const finish = (s, value, limitId = s.id) => {
    const limit = ctx.limits[limitId];
    s.value = value;
    s.unit = limit?.unit ?? '';
    s.limit = limit ? structuredClone(limit) : null;
    Object.assign(s, judge(limit, value));
  };
  const fail = (s, value, note) => {
    const limit = ctx.limits[s.id];
    s.value = value;
    s.unit = limit?.unit ?? '';
    s.limit = limit ? structuredClone(limit) : null;
    s.verdict = 'fail';
    s.note = note;
  };
  const errorText = (r) => r.body?.error ?? r.body?.wifi ?? r.body?.data ?? (r.text || `status ${r.status}`);

  const steps = [
    async () => {
      const r = await ask('ping', 'GET', '/_ping');
      if (!r) return false;
      finish(step(node, 'ping'), r.status === 200 ? r.body?.status ?? '' : `status ${r.status}`);
      return true;
    },
    async () => {
      const r = await ask('snRead', 'GET', '/sn');
      if (!r) return false;
      if (r.status !== 200) fail(step(node, 'snRead'), null, errorText(r));
      else finish(step(node, 'snRead'), r.body?.sn ?? '');
      return true;
    },
    async () => {
      const sp = step(node, 'snProgram');
      const sb = step(node, 'snReadback');
      if (node.newSn === '') {
        sp.verdict = sb.verdict = 'skipped';
        sp.note = sb.note = 'no new serial number given';
        return true;
      }
      const limit = { kind: 'pattern', pattern: `^${node.newSn.replace(/[^0-9A-Za-z]/g, '\\$&')}$`, unit: '' };
      const r = await ask('snProgram', 'POST', '/sn', { sn: node.newSn });
      if (!r) return false;
      if (r.status !== 200) fail(sp, null, errorText(r));
      else Object.assign(sp, { value: r.body?.sn ?? '', limit }, judge(limit, r.body?.sn ?? ''));
      const b = await ask('snReadback', 'GET', '/sn');
      if (!b) return false;
      if (b.status !== 200) fail(sb, null, errorText(b));
      else Object.assign(sb, { value: b.body?.sn ?? '', limit }, judge(limit, b.body?.sn ?? ''));
      return true;
    },
    async () => {
      const r = await ask('fw', 'GET', '/fw');
      if (!r) return false;
      if (r.status !== 200) fail(step(node, 'fw'), null, errorText(r));
      else finish(step(node, 'fw'), r.body?.fwVersion ?? '');
      return true;
    },
    async () => {
      const r = await ask('wifi', 'GET', '/test/wifi');
      if (!r) return false;
      if (r.status !== 200) fail(step(node, 'wifi'), null, errorText(r));
      else finish(step(node, 'wifi'), r.body?.wifi);
      return true;
    },
    async () => {
      const r = await ask('connectivity', 'GET', '/configurations/connectivity');
      if (!r) return false;
      if (r.status !== 200) fail(step(node, 'connectivity'), null, errorText(r));
      else finish(step(node, 'connectivity'), r.body?.connectivityMode ?? '');
      return true;
    },
    async () => {
      const r = await ask('ble', 'POST', '/test/ble', { mac: ctx.bleAddress });
      if (!r) return false;
      if (r.status !== 200) fail(step(node, 'ble'), null, `${ctx.bleAddress}: ${errorText(r)}`);
      else finish(step(node, 'ble'), r.body?.signalDb);
      return true;
    },
    async () => {
      const r = await ask('temp', 'GET', '/test/temp');
      if (!r) return false;
      if (r.status !== 200) fail(step(node, 'temp'), null, errorText(r));
      else finish(step(node, 'temp'), r.body?.tempCelsius);
      return true;
    },
    async () => {
      const before = now();
      const r = await ask('clock', 'GET', '/test/time');
      if (!r) return false;
      const after = now();
      if (r.status !== 200 || typeof r.body?.time !== 'number') {
        fail(step(node, 'clock'), null, errorText(r));
        return true;
      }
      // The node answers whole seconds (rounded down), so its clock stands for the middle
      // of that second; the station's clock is taken half-way through the request.
      const offset = r.body.time + 0.5 - (before + after) / 2000;
      finish(step(node, 'clock'), Math.round(offset * 10) / 10);
      return true;
    },
  ];
  for (const run of steps) {
    if (!(await run())) break;
    update();
  }
  node.mock = Object.entries(MOCK_SAMPLES).every(([id, v]) => step(node, id).value === v);
  if (node.state === 'running') {
    node.state = node.steps.some((s) => s.verdict === 'fail' || s.verdict === 'error') ? 'failed' : 'passed';
  }
  const fin = step(node, 'finalize');
  if (fin.verdict === 'not-run') fin.note = 'on the operator\'s click';
  node.finishedAt = new Date(now()).toISOString();
  update();
  return node;
}

// Ends the service on the node. It answers nothing: success is the connection closing
// without an answer and the node no longer answering.
export async function finalizeNode(node, ctx) {
  const base = nodeBase(node.address);
  const s = step(node, 'finalize');
  s.verdict = 'running';
  ctx.onUpdate?.(node);
  const r = await call(ctx.fetch, base, 'GET', '/finalize/', { timeoutMs: ctx.timeoutMs });
  s.durationMs = r.ms;
  s.startedAt = new Date(r.started).toISOString();
  if (r.kind === 'answer') {
    s.verdict = 'fail';
    s.http = { method: 'GET', path: '/finalize/', status: r.status, body: r.text };
    s.note = `answered ${r.status}; the service should have ended`;
  } else if (r.kind === 'timeout') {
    s.verdict = 'error';
    s.note = STATE_TEXT.timeout;
  } else {
    const probe = await call(ctx.fetch, base, 'GET', '/_ping', { timeoutMs: Math.min(ctx.timeoutMs, 2000) });
    if (probe.kind === 'answer') {
      s.verdict = 'fail';
      s.note = 'connection closed, but the service still answers';
    } else {
      s.verdict = 'pass';
      s.value = 'ended';
      s.note = 'connection closed without an answer; the node no longer answers';
      node.state = 'finalized';
    }
  }
  ctx.onUpdate?.(node);
  return node;
}
