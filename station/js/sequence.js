// The test sequence of one node: each step asks the node once, and its result carries the
// value, unit, limits, verdict and attempt. A step that times out does not stop the steps
// that do not depend on it; a node that stops answering altogether (nothing listens, or
// the service ended) ends the sequence. A failed or timed-out step can be run again, up to
// its limit's number of attempts; every earlier attempt is kept in node.history.
import { call, nodeBase } from './api.js';
import { DEFAULT_ATTEMPTS, judge } from './limits.js';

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

// What each step needs to have had an answer first. Every step needs the node to answer
// its ping; the read-back reads what programming wrote.
export const DEPENDS_ON = {
  snRead: ['ping'],
  snProgram: ['ping'],
  snReadback: ['snProgram'],
  fw: ['ping'],
  wifi: ['ping'],
  connectivity: ['ping'],
  ble: ['ping'],
  temp: ['ping'],
  clock: ['ping'],
};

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
  stopped: 'Node stopped answering: two requests in a row timed out',
  interrupted: 'Interrupted: the page was reloaded or closed mid-sequence',
  finalized: 'Finalized: the service has ended',
};

export const SN_REFUSED = 'the node refused the serial number (it answered an empty "sn")';

function blankStep(s) {
  return { id: s.id, name: s.name, verdict: 'not-run', value: null, unit: '', limit: null, note: '', attempt: 0 };
}

export function newNode(address, newSn = '') {
  return {
    address: address.trim(),
    newSn: newSn.trim(),
    state: 'idle',
    mock: false,
    snRefused: false,
    startedAt: null,
    finishedAt: null,
    history: [],
    steps: STEPS.map(blankStep),
  };
}

function step(node, id) {
  return node.steps.find((s) => s.id === id);
}

// The most attempts a step may have for one unit.
export function maxAttempts(limits, id) {
  const own = limits?.[id]?.attempts;
  if (Number.isInteger(own) && own >= 1) return own;
  if ((id === 'snProgram' || id === 'snReadback') && Number.isInteger(limits?.snRead?.attempts))
    return limits.snRead.attempts;
  return DEFAULT_ATTEMPTS;
}

// Whether the operator may run this step again now.
export function canRetry(node, id, limits) {
  const s = step(node, id);
  if (!s || !(id in DEPENDS_ON || id === 'ping')) return false;
  if (['running', 'finalized', 'service-ended', 'no-answer', 'stopped', 'interrupted'].includes(node.state))
    return false;
  if (s.verdict !== 'fail' && s.verdict !== 'error') return false;
  return s.attempt < maxAttempts(limits, id);
}

// What a failed call says about the node: one of the states above.
async function classifyFailure(ctx, base, result, answeredBefore) {
  if (result.kind === 'timeout') return 'timeout';
  const probe = await call(ctx.fetch, base, 'GET', '/_ping', { timeoutMs: Math.min(ctx.timeoutMs, 2000) });
  if (probe.kind === 'answer') return 'closed-without-answer';
  return answeredBefore ? 'service-ended' : 'no-answer';
}

// The node stopped answering altogether: nothing more can be asked of it.
const FATAL = new Set(['no-answer', 'service-ended']);

// Time-outs in a row after which a node that still accepts connections is taken as one that
// stopped answering: waiting out every remaining step would cost minutes and blame them.
export const TIMEOUTS_TO_STOP = 2;
export const STOPPED_NOTE = 'node stopped answering';

function runner(node, ctx) {
  const base = nodeBase(node.address);
  const now = ctx.now ?? (() => Date.now());
  const update = () => ctx.onUpdate?.(node);
  const t = { base, now, update, fatal: null, answered: node.steps.some((s) => s.http), timeouts: 0 };

  // Runs one request for a step; gives the answer, or null after marking the step (and,
  // when the node is gone, the whole node).
  t.ask = async (id, method, path, json) => {
    const s = step(node, id);
    s.verdict = 'running';
    update();
    const result = await call(ctx.fetch, base, method, path, { json, timeoutMs: ctx.timeoutMs });
    s.durationMs = result.ms;
    s.startedAt = new Date(result.started).toISOString();
    if (result.kind === 'answer') {
      t.answered = true;
      t.timeouts = 0;
      s.http = { method, path, status: result.status, body: result.text };
      return result;
    }
    const why = await classifyFailure(ctx, base, result, t.answered);
    s.verdict = 'error';
    s.transport = why;
    s.note = STATE_TEXT[why];
    if (FATAL.has(why)) t.fatal = why;
    if (why === 'timeout' && ++t.timeouts >= TIMEOUTS_TO_STOP) {
      s.note = `${STATE_TEXT.timeout}; ${STOPPED_NOTE}`;
      t.fatal = 'stopped';
    }
    return null;
  };
  t.finish = (s, value, limitId = s.id) => {
    const limit = ctx.limits[limitId];
    s.value = value;
    s.unit = limit?.unit ?? '';
    s.limit = limit ? structuredClone(limit) : null;
    Object.assign(s, judge(limit, value));
  };
  t.fail = (s, value, note) => {
    const limit = ctx.limits[s.id];
    s.value = value;
    s.unit = limit?.unit ?? '';
    s.limit = limit ? structuredClone(limit) : null;
    s.verdict = 'fail';
    s.note = note;
  };
  return t;
}

const errorText = (r) => r.body?.error ?? r.body?.wifi ?? r.body?.data ?? (r.text || `status ${r.status}`);

// One function per step: asks the node and judges the answer.
const RUN = {
  async ping(node, t) {
    const r = await t.ask('ping', 'GET', '/_ping');
    if (r) t.finish(step(node, 'ping'), r.status === 200 ? (r.body?.status ?? '') : `status ${r.status}`);
  },
  async snRead(node, t) {
    const r = await t.ask('snRead', 'GET', '/sn');
    if (!r) return;
    if (r.status !== 200) t.fail(step(node, 'snRead'), null, errorText(r));
    else t.finish(step(node, 'snRead'), r.body?.sn ?? '');
  },
  async snProgram(node, t) {
    const sp = step(node, 'snProgram');
    if (node.newSn === '') {
      sp.verdict = 'skipped';
      sp.note = 'no new serial number given';
      return;
    }
    // The number written must come back as it was given; compared as text, so a serial
    // number with any character in it (KTV6-12AB) is judged the same way.
    const limit = { kind: 'equals', value: node.newSn, unit: '' };
    const r = await t.ask('snProgram', 'POST', '/sn', { sn: node.newSn });
    if (!r) return;
    sp.limit = limit;
    if (r.status !== 200) {
      t.fail(sp, null, errorText(r));
      sp.limit = limit;
    } else if ((r.body?.sn ?? '') === '') {
      Object.assign(sp, { value: '', verdict: 'fail', note: SN_REFUSED, refused: true });
      node.snRefused = true;
    } else {
      Object.assign(sp, { value: r.body.sn }, judge(limit, r.body.sn));
    }
  },
  async snReadback(node, t) {
    const sb = step(node, 'snReadback');
    if (node.newSn === '') {
      sb.verdict = 'skipped';
      sb.note = 'no new serial number given';
      return;
    }
    const limit = { kind: 'equals', value: node.newSn, unit: '' };
    const b = await t.ask('snReadback', 'GET', '/sn');
    if (!b) return;
    sb.limit = limit;
    if (b.status !== 200) {
      t.fail(sb, null, errorText(b));
      sb.limit = limit;
    } else Object.assign(sb, { value: b.body?.sn ?? '' }, judge(limit, b.body?.sn ?? ''));
  },
  async fw(node, t) {
    const r = await t.ask('fw', 'GET', '/fw');
    if (!r) return;
    if (r.status !== 200) t.fail(step(node, 'fw'), null, errorText(r));
    else t.finish(step(node, 'fw'), r.body?.fwVersion ?? '');
  },
  async wifi(node, t) {
    const r = await t.ask('wifi', 'GET', '/test/wifi');
    if (!r) return;
    if (r.status !== 200) t.fail(step(node, 'wifi'), null, errorText(r));
    else t.finish(step(node, 'wifi'), r.body?.wifi);
  },
  async connectivity(node, t) {
    const r = await t.ask('connectivity', 'GET', '/configurations/connectivity');
    if (!r) return;
    if (r.status !== 200) t.fail(step(node, 'connectivity'), null, errorText(r));
    else t.finish(step(node, 'connectivity'), r.body?.connectivityMode ?? '');
  },
  async ble(node, t, ctx) {
    const r = await t.ask('ble', 'POST', '/test/ble', { mac: ctx.bleAddress });
    if (!r) return;
    if (r.status !== 200) t.fail(step(node, 'ble'), null, `${ctx.bleAddress}: ${errorText(r)}`);
    else t.finish(step(node, 'ble'), r.body?.signalDb);
  },
  async temp(node, t) {
    const r = await t.ask('temp', 'GET', '/test/temp');
    if (!r) return;
    if (r.status !== 200) t.fail(step(node, 'temp'), null, errorText(r));
    else t.finish(step(node, 'temp'), r.body?.tempCelsius);
  },
  async clock(node, t) {
    const before = t.now();
    const r = await t.ask('clock', 'GET', '/test/time');
    if (!r) return;
    const after = t.now();
    if (r.status !== 200 || typeof r.body?.time !== 'number') {
      t.fail(step(node, 'clock'), null, errorText(r));
      return;
    }
    // The node answers whole seconds (rounded down), so its clock stands for the middle
    // of that second; the station's clock is taken half-way through the request.
    const offset = r.body.time + 0.5 - (before + after) / 2000;
    t.finish(step(node, 'clock'), Math.round(offset * 10) / 10);
  },
};

const ORDER = STEPS.map((s) => s.id).filter((id) => id in RUN);

// Runs the given steps in order; a step whose dependency got no answer is not run, and a
// node that is gone stops the rest.
async function runSteps(node, ctx, t, ids) {
  for (const id of ids) {
    const s = step(node, id);
    if (t.fatal === 'stopped') {
      Object.assign(s, { verdict: 'skipped', note: `not run: ${STOPPED_NOTE}` });
      continue;
    }
    if (t.fatal) break;
    const missing = (DEPENDS_ON[id] ?? []).find(
      (d) => step(node, d).verdict === 'error' || step(node, d).verdict === 'not-run',
    );
    if (missing) {
      Object.assign(s, blankStep(s), { note: `not run: needs ${step(node, missing).name}, which got no answer` });
      continue;
    }
    s.attempt += 1;
    await RUN[id](node, t, ctx);
    t.update();
  }
}

function settle(node, t) {
  node.mock = Object.entries(MOCK_SAMPLES).every(([id, v]) => step(node, id).value === v);
  const ping = step(node, 'ping');
  if (t.fatal) node.state = t.fatal;
  else if (ping.verdict === 'error') node.state = ping.transport ?? 'timeout';
  else node.state = node.steps.some((s) => s.verdict === 'fail' || s.verdict === 'error') ? 'failed' : 'passed';
  const fin = step(node, 'finalize');
  if (fin.verdict === 'not-run') fin.note = "on the operator's click";
  node.finishedAt = new Date(t.now()).toISOString();
  t.update();
}

export async function runSequence(node, ctx) {
  Object.assign(node, newNode(node.address, node.newSn), { state: 'running' });
  const t = runner(node, ctx);
  node.startedAt = new Date(t.now()).toISOString();
  t.update();
  await runSteps(node, ctx, t, ORDER);
  settle(node, t);
  return node;
}

// Runs one failed or timed-out step again, then the steps that depend on it. The earlier
// results go to node.history, so the record keeps every attempt.
export async function retryStep(node, id, ctx) {
  if (!canRetry(node, id, ctx.limits)) return false;
  const dependents = ORDER.filter((d) => d !== id && (id === 'ping' || (DEPENDS_ON[d] ?? []).includes(id)));
  const again = [id, ...dependents];
  for (const sid of again) {
    const s = step(node, sid);
    if (s.verdict !== 'not-run') node.history.push(structuredClone(s));
    const attempt = s.attempt;
    Object.assign(s, blankStep(s), { attempt });
  }
  if (id === 'snProgram' || again.includes('snProgram')) node.snRefused = false;
  node.state = 'running';
  const t = runner(node, ctx);
  t.update();
  await runSteps(node, ctx, t, again);
  settle(node, t);
  return true;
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
