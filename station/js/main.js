// The station page: nodes, limits, runs and exports.
import { DEFAULT_LIMITS, describeLimit, loadLimits, parseBound, saveLimits, STORAGE_KEY } from './limits.js';
import { finalizeNode, newNode, runSequence, STATE_TEXT, STEPS } from './sequence.js';
import { buildRecord, nodeVerdict, toJson, toJUnit } from './record.js';

const NODES_KEY = 'kelpo-station-nodes';
const $ = (sel, root = document) => root.querySelector(sel);

let limits = loadLimits(localStorage);
const nodes = [];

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

async function runOne(node) {
  if (node.state === 'running') return; // one sequence per node at a time
  await runSequence(node, ctx());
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

function init() {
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
