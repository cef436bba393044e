// The station page: nodes, limits, runs, the records saved on the station server, exports.
import { DEFAULT_LIMITS, describeLimit, loadLimits, parseBound, saveLimits, STORAGE_KEY } from './limits.js';
import { finalizeNode, newNode, runSequence, STATE_TEXT, STEPS } from './sequence.js';
import { buildRecord, nodeVerdict, toJson, toJUnit } from './record.js';
import { buildUnitRecord, newRecordId } from './unitrecord.js';
import { memoryStore, openIdbStore, Outbox } from './outbox.js';

const NODES_KEY = 'kelpo-station-nodes';
const IDENTITY_KEY = 'kelpo-station-identity';
const IDENTITY_FIELDS = { station: '#station-name', operator: '#operator', workOrder: '#work-order' };
const $ = (sel, root = document) => root.querySelector(sel);

let limits = loadLimits(localStorage);
const nodes = [];
let outbox = null;
let outboxReady = null;

function ctx() {
  return {
    fetch: (...a) => fetch(...a),
    limits,
    bleAddress: $('#ble-address').value.trim(),
    timeoutMs: Math.max(100, Number($('#timeout').value) || 5000),
    onUpdate: render,
  };
}

function saveNodes() {
  localStorage.setItem(NODES_KEY, JSON.stringify(nodes.map((n) => n.address)));
}

function addNode(address) {
  const a = address.trim();
  if (a === '' || nodes.some((n) => n.address === a)) return;
  nodes.push(newNode(a));
  saveNodes();
  render();
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c ?? '')));
  return e;
}

function valueText(s) {
  if (s.value === null || s.value === undefined) return '—';
  return String(s.value);
}

const RECORD_TEXT = {
  pending: 'waiting to be sent to the station server',
  sending: 'being sent to the station server',
  saved: 'saved',
  refused: 'refused by the station server',
};

// Whether this node's last record reached the station server.
function recordStatus(node) {
  if (node.recordNote) return el('div', { class: 'record-status', 'data-record': 'unsaved' }, `Record not saved: ${node.recordNote}`);
  const e = node.recordId ? outbox?.get(node.recordId) : null;
  if (!e) return '';
  let text = `Record ${e.serial}: ${RECORD_TEXT[e.state] ?? e.state}`;
  if (e.state === 'saved' && e.answer?.attempt) text += ` (attempt ${e.answer.attempt})`;
  if (e.state === 'refused') text += `: ${e.error}`;
  else if (e.state !== 'saved' && e.error) text += ` (${e.error})`;
  const link =
    e.state === 'saved'
      ? el('a', { class: 'history-link', href: `history.html?serial=${encodeURIComponent(e.serial)}&record=${encodeURIComponent(e.id)}` }, 'history')
      : '';
  return el('div', { class: 'record-status', 'data-record': e.state, 'data-record-id': e.id }, text, link ? ' · ' : '', link);
}

function renderNode(node, index) {
  const busy = node.state === 'running' || node.steps.some((s) => s.verdict === 'running');
  const ended = node.state === 'finalized' || node.state === 'service-ended';
  const verdict = nodeVerdict(node);
  const unreachable = node.state === 'no-answer' || node.state === 'idle';
  const card = el('section', { class: 'node', 'data-state': node.state, 'data-address': node.address, 'data-verdict': verdict });
  const snInput = el('input', {
    class: 'new-sn',
    placeholder: 'new serial number',
    value: node.newSn,
    disabled: busy,
    oninput: (e) => {
      node.newSn = e.target.value.trim();
    },
  });
  card.append(
    el('header', {}, el('h2', {}, node.address)),
    el(
      'div',
      { class: 'controls' },
      el('span', { class: 'state' }, STATE_TEXT[node.state] ?? node.state),
      verdict === 'not-run' ? '' : el('span', { class: `badge verdict ${verdict}` }, `VERDICT ${verdict.toUpperCase()}`),
      node.mock ? el('span', { class: 'badge mock', title: 'The node answers from its built-in samples (USE_MOCK_DATA)' }, 'MOCK MODE') : '',
    ),
    recordStatus(node),
    el(
      'div',
      { class: 'controls' },
      el('label', {}, 'Program ', snInput),
      el('button', { class: 'run primary', type: 'button', disabled: busy, onclick: () => runOne(node) }, 'Run'),
      el('button', { class: 'finalize danger', type: 'button', disabled: busy || ended || unreachable, onclick: () => finalizeOne(node) }, 'Finalize'),
      el('button', { class: 'remove', type: 'button', disabled: busy, onclick: () => { nodes.splice(index, 1); saveNodes(); render(); } }, 'Remove'),
    ),
  );
  const rows = node.steps.map((s) =>
    el(
      'tr',
      { 'data-step': s.id, 'data-verdict': s.verdict },
      el('td', {}, s.name),
      el('td', { class: 'value' }, valueText(s)),
      el('td', { class: 'unit' }, s.unit || ''),
      el('td', { class: 'limits' }, describeLimit(s.limit ?? limits[s.id])),
      el('td', { class: 'verdict' }, s.verdict === 'not-run' ? '' : s.verdict),
      el('td', { class: 'note' }, s.note || ''),
    ),
  );
  card.append(
    el(
      'table',
      {},
      el('thead', {}, el('tr', {}, ...['Step', 'Value', 'Unit', 'Limits', 'Verdict', 'Note'].map((h) => el('th', {}, h)))),
      el('tbody', {}, ...rows),
    ),
  );
  return card;
}

function render() {
  const root = $('#nodes');
  const focused = document.activeElement?.classList.contains('new-sn') ? document.activeElement.closest('.node')?.dataset.address : null;
  root.replaceChildren(...nodes.map(renderNode));
  if (focused) {
    const input = root.querySelector(`.node[data-address="${CSS.escape(focused)}"] .new-sn`);
    input?.focus();
    input?.setSelectionRange(input.value.length, input.value.length);
  }
}

function renderLimits() {
  const body = $('#limits tbody');
  body.replaceChildren(
    ...Object.entries(limits).map(([id, limit]) => {
      const name = STEPS.find((s) => s.id === id)?.name ?? id;
      const input = (field, value, type) =>
        el('input', {
          'data-limit': `${id}.${field}`,
          type,
          step: 'any',
          value: value ?? '',
          onchange: (e) => {
            limit[field] = field === 'pattern' ? e.target.value : parseBound(e.target.value);
            saveLimits(localStorage, limits);
            render();
          },
        });
      return el(
        'tr',
        {},
        el('td', {}, name),
        el('td', {}, limit.kind === 'range' ? input('low', limit.low, 'number') : ''),
        el('td', {}, limit.kind === 'range' ? input('high', limit.high, 'number') : ''),
        el('td', {}, limit.kind === 'pattern' ? input('pattern', limit.pattern, 'text') : ''),
        el('td', {}, limit.unit),
      );
    }),
  );
}

function identity() {
  return Object.fromEntries(Object.entries(IDENTITY_FIELDS).map(([k, sel]) => [k, $(sel).value.trim()]));
}

function renderOutbox() {
  const c = outbox.counts();
  const waiting = c.pending + c.sending;
  const box = $('#outbox-status');
  box.dataset.pending = String(waiting);
  box.dataset.refused = String(c.refused);
  box.dataset.sending = String(c.sending);
  const p = $('#pending-count');
  p.dataset.count = String(waiting);
  p.textContent = waiting === 0 ? 'No records waiting' : `${waiting} record${waiting === 1 ? '' : 's'} waiting to be sent`;
  if (waiting > 0 && outbox.lastError) p.textContent += ` (${outbox.lastError})`;
  if (c.pending > 0 && outbox.nextAt !== null) {
    box.dataset.nextTry = new Date(outbox.nextAt).toISOString();
    p.textContent += `, next try at ${new Date(outbox.nextAt).toLocaleTimeString()}`;
  } else {
    delete box.dataset.nextTry;
  }
  $('#send-now').hidden = c.pending === 0;
  if (!outbox.store.persistent) p.textContent += ' (kept in this page only: the browser gives no IndexedDB)';
  const r = $('#refused-count');
  r.dataset.count = String(c.refused);
  r.textContent = `${c.refused} refused`;
  r.hidden = $('#export-refused').hidden = c.refused === 0;
}

// The unit's record goes to the station server the moment its sequence ends.
async function saveRecord(node) {
  const rec = buildUnitRecord(node, { id: newRecordId(), ...identity(), limits });
  if (rec.serial === '') {
    node.recordNote = 'no serial number was read or typed';
    render();
    return;
  }
  node.recordId = rec.id;
  await outboxReady;
  await outbox.add(rec);
}

async function runOne(node) {
  if (node.state === 'running') return; // one sequence per node at a time
  node.recordId = null;
  node.recordNote = '';
  await runSequence(node, ctx());
  await saveRecord(node);
}

async function finalizeOne(node) {
  await finalizeNode(node, ctx());
}

function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function record() {
  return buildRecord(nodes, {
    limits,
    bleAddress: $('#ble-address').value.trim(),
    station: { page: location.origin + location.pathname, userAgent: navigator.userAgent },
  });
}

function stamp() {
  return new Date().toISOString().replace(/[:.]/g, '-');
}

async function openOutbox() {
  let store;
  try {
    store = await openIdbStore(indexedDB);
  } catch {
    store = memoryStore();
  }
  outbox = new Outbox({
    store,
    fetch: (...a) => fetch(...a),
    onChange: () => {
      renderOutbox();
      render();
    },
  });
  // Back online, or the operator back at the page: try at once instead of waiting.
  window.addEventListener('online', () => outbox.kick());
  window.addEventListener('focus', () => outbox.kick());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') outbox.kick();
  });
  $('#send-now').addEventListener('click', () => outbox.kick());
  $('#export-refused').addEventListener('click', () =>
    download(
      `kelpo-refused-${stamp()}.json`,
      'application/json',
      toJson(outbox.refused().map((e) => ({ id: e.id, serial: e.serial, status: e.status, error: e.error, record: e.record }))),
    ),
  );
  await outbox.load();
}

function initIdentity() {
  let saved = {};
  try {
    saved = JSON.parse(localStorage.getItem(IDENTITY_KEY) ?? '{}') ?? {};
  } catch {
    saved = {};
  }
  for (const [k, sel] of Object.entries(IDENTITY_FIELDS)) {
    $(sel).value = typeof saved[k] === 'string' ? saved[k] : '';
    $(sel).addEventListener('change', () => localStorage.setItem(IDENTITY_KEY, JSON.stringify(identity())));
  }
}

function init() {
  initIdentity();
  outboxReady = openOutbox();
  const fromQuery = new URLSearchParams(location.search).get('nodes');
  let saved = [];
  try {
    saved = JSON.parse(localStorage.getItem(NODES_KEY) ?? '[]');
  } catch {
    saved = [];
  }
  for (const a of fromQuery !== null ? fromQuery.split(',') : saved) addNode(a);
  $('#add-node').addEventListener('submit', (e) => {
    e.preventDefault();
    addNode($('#node-address').value);
    $('#node-address').value = '';
  });
  $('#run-all').addEventListener('click', async () => {
    $('#run-all').disabled = true;
    try {
      await Promise.all(nodes.map((n) => runOne(n)));
    } finally {
      $('#run-all').disabled = false;
    }
  });
  $('#export-json').addEventListener('click', () => download(`kelpo-run-${stamp()}.json`, 'application/json', toJson(record())));
  $('#export-junit').addEventListener('click', () => download(`kelpo-run-${stamp()}.xml`, 'application/xml', toJUnit(record())));
  $('#limits-reset').addEventListener('click', () => {
    localStorage.removeItem(STORAGE_KEY);
    limits = structuredClone(DEFAULT_LIMITS);
    renderLimits();
    render();
  });
  renderLimits();
  render();
}

init();
