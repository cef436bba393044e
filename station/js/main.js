// The station page: the shift, scanning a unit onto a node, the verdict of each node, the
// guarded finalize, retries, the limit set in force, the records saved on the station
// server, exports.
import { normalizeAddress } from './api.js';
import { LIMIT_SET_NAME } from './contract.js';
import { BUILT_IN_SET, DEFAULT_ATTEMPTS, describeLimit, limitsOf, parseBound, validateLimits } from './limits.js';
import { canRetry, finalizeNode, maxAttempts, newNode, retryStep, runSequence, STATE_TEXT, STEPS } from './sequence.js';
import { buildRecord, nodeVerdict, toJson, toJUnit } from './record.js';
import { buildUnitRecord, newRecordId, unitSerial } from './unitrecord.js';
import { memoryStore, openIdbStore, Outbox } from './outbox.js';
import { el, getJson, query, sendJson, ServerError } from './server.js';
import { PAGE_VERSION, versionNotice } from './version.js';

const NODES_KEY = 'kelpo-station-nodes';
const IDENTITY_KEY = 'kelpo-station-identity';
const LIMIT_SET_KEY = 'kelpo-station-limit-set';
const IDENTITY_FIELDS = { station: '#station-name', operator: '#operator', workOrder: '#work-order' };
const $ = (sel, root = document) => root.querySelector(sel);

let limitSet = BUILT_IN_SET;
let limitSets = [];
let limits = limitsOf(limitSet);
const nodes = [];
let outbox = null;
let outboxReady = null;
let limitsLoaded = null;
let current = null; // the node of the unit scanned last: what F8 and F9 act on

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

// Adds a node by any spelling of its address; gives the error text, or '' when added.
function addNode(text) {
  const n = normalizeAddress(text);
  if (n.error) return n.error;
  if (nodes.some((x) => x.address === n.address)) return `${n.address} is already on the page`;
  nodes.push(newNode(n.address));
  saveNodes();
  render();
  return '';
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
  if (node.recordNote)
    return el('div', { class: 'record-status', 'data-record': 'unsaved' }, `Record not saved: ${node.recordNote}`);
  const e = node.recordId ? outbox?.get(node.recordId) : null;
  if (!e) return '';
  let text = `Record ${e.serial}: ${RECORD_TEXT[e.state] ?? e.state}`;
  if (e.state === 'saved' && e.answer?.attempt) text += ` (attempt ${e.answer.attempt})`;
  if (e.state === 'refused') text += `: ${e.error}`;
  else if (e.state !== 'saved' && e.error) text += ` (${e.error})`;
  const link =
    e.state === 'saved'
      ? el(
          'a',
          {
            class: 'history-link',
            href: `history.html?serial=${encodeURIComponent(e.serial)}&record=${encodeURIComponent(e.id)}`,
          },
          'history',
        )
      : '';
  return el(
    'div',
    { class: 'record-status', 'data-record': e.state, 'data-record-id': e.id },
    text,
    link ? ' · ' : '',
    link,
  );
}

const SEQUENCE_STEPS = STEPS.filter((s) => s.id !== 'finalize').map((s) => s.id);

// PASS or FAIL of the unit on this node (each step's latest attempt), or null while none.
function unitVerdict(node) {
  if (node.state === 'idle' || node.state === 'running') return null;
  const steps = node.steps.filter((s) => SEQUENCE_STEPS.includes(s.id));
  if (!steps.some((s) => s.verdict !== 'not-run')) return 'FAIL';
  return steps.every((s) => s.verdict === 'pass' || s.verdict === 'skipped') ? 'PASS' : 'FAIL';
}

function failedSteps(node) {
  return node.steps.filter((s) => SEQUENCE_STEPS.includes(s.id) && (s.verdict === 'fail' || s.verdict === 'error'));
}

// One line telling the operator what to do next.
function nextAction(node) {
  const v = unitVerdict(node);
  if (node.state === 'finalized') return 'Finalized. Scan the next unit.';
  if (node.state === 'no-answer')
    return 'Nothing answers at this address: check the node is powered and cabled, then scan the unit again.';
  if (node.state === 'service-ended')
    return 'The node stopped answering: set the unit aside for rework and scan the next one.';
  if (node.snRefused)
    return `The node refused serial number ${node.newSn}: check the label, then retry programming (F9) or set the unit aside.`;
  if (v === 'PASS') return 'Press F8 to finalize the unit, then scan the next one.';
  const retry = failedSteps(node).find((s) => canRetry(node, s.id, limits));
  if (retry) return `Press F9 to retry ${retry.name}, or set the unit aside for rework and scan the next one.`;
  return 'Set the unit aside for rework and scan the next one.';
}

function verdictBanner(node) {
  const v = unitVerdict(node);
  if (!v) return '';
  const failed = failedSteps(node);
  return el(
    'div',
    { class: `verdict-banner ${v.toLowerCase()}`, 'data-unit-verdict': v },
    el('div', { class: 'verdict-word' }, v),
    node.snRefused ? el('p', { class: 'sn-refused' }, 'Serial programming refused by the node') : '',
    failed.length ? el('p', { class: 'failed-steps' }, `Failed: ${failed.map((s) => s.name).join(', ')}`) : '',
    el('p', { class: 'next-action' }, nextAction(node)),
  );
}

function retryCell(node, s) {
  if (!SEQUENCE_STEPS.includes(s.id) || (s.verdict !== 'fail' && s.verdict !== 'error')) return '';
  const max = maxAttempts(limits, s.id);
  const left = max - s.attempt;
  if (!canRetry(node, s.id, limits))
    return left <= 0 ? el('span', { class: 'retries-used' }, `${s.attempt} of ${max} tries used`) : '';
  return el(
    'button',
    {
      class: 'retry',
      type: 'button',
      'data-retry': s.id,
      'aria-label': `Retry ${s.name} (${left} left)`,
      onclick: () => retryOne(node, s.id),
    },
    `Retry (${left} left)`,
  );
}

function renderNode(node, index) {
  const busy = node.state === 'running' || node.steps.some((s) => s.verdict === 'running');
  const ended = node.state === 'finalized' || node.state === 'service-ended';
  const verdict = nodeVerdict(node);
  const unreachable = node.state === 'no-answer' || node.state === 'idle';
  const serial = unitSerial(node);
  const v = unitVerdict(node);
  const card = el('section', {
    class: `node${node === current ? ' current' : ''}`,
    'data-state': node.state,
    'data-address': node.address,
    'data-verdict': verdict,
    'data-unit-verdict': v ?? '',
    'data-sn-refused': node.snRefused ? 'true' : 'false',
    'aria-label': `Node ${node.address}${serial ? `, unit ${serial}` : ''}`,
    onfocusin: () => {
      if (current !== node) {
        current = node;
      }
    },
  });
  const snInput = el('input', {
    class: 'new-sn',
    placeholder: 'new serial number',
    'aria-label': `Serial number to program on ${node.address}`,
    value: node.newSn,
    disabled: busy,
    oninput: (e) => {
      node.newSn = e.target.value.trim();
    },
  });
  card.append(
    el(
      'header',
      {},
      el(
        'h2',
        {},
        serial ? el('span', { class: 'unit-serial' }, serial) : 'No unit',
        ' ',
        el('span', { class: 'address' }, `on ${node.address}`),
      ),
    ),
    verdictBanner(node),
    el(
      'div',
      { class: 'controls' },
      el('span', { class: 'state' }, STATE_TEXT[node.state] ?? node.state),
      verdict === 'not-run'
        ? ''
        : el('span', { class: `badge verdict ${verdict}` }, `VERDICT ${verdict.toUpperCase()}`),
      node.mock
        ? el(
            'span',
            { class: 'badge mock', title: 'The node answers from its built-in samples (USE_MOCK_DATA)' },
            'MOCK MODE',
          )
        : '',
    ),
    recordStatus(node),
    el(
      'div',
      { class: 'controls' },
      el('label', {}, 'Program ', snInput),
      el('button', { class: 'run primary', type: 'button', disabled: busy, onclick: () => runOne(node) }, 'Run'),
      el(
        'button',
        {
          class: 'finalize danger',
          type: 'button',
          disabled: busy || ended || unreachable,
          onclick: () => finalizeOne(node),
        },
        'Finalize',
      ),
      el(
        'button',
        {
          class: 'remove',
          type: 'button',
          disabled: busy,
          onclick: () => {
            nodes.splice(index, 1);
            if (current === node) current = null;
            saveNodes();
            render();
          },
        },
        'Remove',
      ),
    ),
  );
  const rows = node.steps.map((s) =>
    el(
      'tr',
      { 'data-step': s.id, 'data-verdict': s.verdict, 'data-attempt': String(s.attempt ?? 0) },
      el('td', {}, s.name),
      el('td', { class: 'value' }, valueText(s)),
      el('td', { class: 'unit' }, s.unit || ''),
      el('td', { class: 'limits' }, describeLimit(s.limit ?? limits[s.id])),
      el('td', { class: 'verdict' }, s.verdict === 'not-run' ? '' : s.verdict),
      el('td', { class: 'note' }, s.note || ''),
      el('td', { class: 'action' }, busy ? '' : retryCell(node, s)),
    ),
  );
  card.append(
    el(
      'table',
      {},
      el('caption', { class: 'visually-hidden' }, `Steps on ${node.address}`),
      el(
        'thead',
        {},
        el(
          'tr',
          {},
          ...['Step', 'Value', 'Unit', 'Limits', 'Verdict', 'Note', 'Action'].map((h) => el('th', { scope: 'col' }, h)),
        ),
      ),
      el('tbody', {}, ...rows),
    ),
  );
  return card;
}

function render() {
  const root = $('#nodes');
  const active = document.activeElement;
  const card = active?.closest?.('.node');
  const keep = card
    ? {
        address: card.dataset.address,
        sel: active.classList.contains('new-sn')
          ? '.new-sn'
          : active.dataset.retry
            ? `[data-retry="${active.dataset.retry}"]`
            : active.classList.contains('finalize')
              ? 'button.finalize'
              : null,
      }
    : null;
  root.replaceChildren(...nodes.map(renderNode));
  if (keep?.sel) {
    const again = root.querySelector(`.node[data-address="${CSS.escape(keep.address)}"] ${keep.sel}`);
    if (again && !again.disabled) {
      again.focus();
      if (again.classList.contains('new-sn')) again.setSelectionRange(again.value.length, again.value.length);
    } else {
      $('#scan-serial').focus();
    }
  }
  renderScanNodes();
}

function renderScanNodes() {
  const select = $('#scan-node');
  const chosen = select.value;
  select.replaceChildren(
    el('option', { value: '' }, 'next free node'),
    ...nodes.map((n) => el('option', { value: n.address }, `${n.address}${n.state === 'running' ? ' (running)' : ''}`)),
  );
  select.value = nodes.some((n) => n.address === chosen) ? chosen : '';
}

function announce(text) {
  const a = $('#announcer');
  // Emptied first, so the same words twice are announced twice.
  a.textContent = '';
  setTimeout(() => {
    a.textContent = text;
  }, 50);
}

function announceVerdict(node) {
  const v = unitVerdict(node);
  if (!v) return;
  const failed = failedSteps(node).map((s) => s.name);
  const serial = unitSerial(node) || node.address;
  announce(
    `Unit ${serial}: ${v}.${node.snRefused ? ' Serial programming refused by the node.' : ''}${failed.length ? ` Failed: ${failed.join(', ')}.` : ''} ${nextAction(node)}`,
  );
}

// ---- The shift: station, operator and work order, set once and shown ----

function identity() {
  return Object.fromEntries(Object.entries(IDENTITY_FIELDS).map(([k, sel]) => [k, $(sel).value.trim()]));
}

function shiftSet() {
  return Object.values(identity()).every((v) => v !== '');
}

function showShift() {
  const id = identity();
  const set = shiftSet();
  $('#shift-form').hidden = set;
  $('#shift-summary').hidden = !set;
  $('#shift-text').textContent = `Station ${id.station} · Operator ${id.operator} · Work order ${id.workOrder}`;
}

function initShift() {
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
  $('#shift-form').addEventListener('submit', (e) => {
    e.preventDefault();
    localStorage.setItem(IDENTITY_KEY, JSON.stringify(identity()));
    showShift();
    $('#scan-serial').focus();
  });
  $('#shift-change').addEventListener('click', () => {
    $('#shift-form').hidden = false;
    $('#shift-summary').hidden = true;
    $('#station-name').focus();
  });
  showShift();
}

// ---- Dialogs: finalize, a unit that passed before ----

// Shows the dialog; gives the value of the button pressed ('' for Escape). onSubmit may
// keep it open by giving an error text.
function dialog({ title, body = [], buttons, focus, onSubmit }) {
  const d = $('#dialog');
  $('#dialog-title').textContent = title;
  $('#dialog-body').replaceChildren(...body);
  $('#dialog-error').textContent = '';
  $('#dialog-buttons').replaceChildren(
    ...buttons.map((b) =>
      el('button', { type: 'submit', value: b.value, class: b.class ?? '', 'data-value': b.value }, b.label),
    ),
  );
  return new Promise((resolve) => {
    const form = $('#dialog-form');
    const submit = async (e) => {
      const value = e.submitter?.value ?? '';
      if (!onSubmit || value === 'cancel') return;
      e.preventDefault();
      const error = await onSubmit(value);
      if (error) {
        $('#dialog-error').textContent = error;
        return;
      }
      d.close(value);
    };
    form.addEventListener('submit', submit);
    d.addEventListener(
      'close',
      () => {
        form.removeEventListener('submit', submit);
        resolve(d.returnValue);
      },
      { once: true },
    );
    d.returnValue = '';
    d.showModal();
    (focus ? $(focus, d) : $('#dialog-buttons button', d))?.focus();
  });
}

async function finalizeOne(node) {
  const serial = unitSerial(node) || node.address;
  if (unitVerdict(node) === 'PASS') {
    const ok = await dialog({
      title: `Finalize unit ${serial}?`,
      body: [
        el(
          'p',
          {},
          `This ends the test service on ${node.address}; the unit cannot be tested again until it restarts.`,
        ),
      ],
      buttons: [
        { value: 'finalize', label: 'Finalize', class: 'danger' },
        { value: 'cancel', label: 'Cancel' },
      ],
    });
    if (ok !== 'finalize') return;
  } else {
    const failed = failedSteps(node).map((s) => s.name);
    const reason = el('textarea', { id: 'override-reason', rows: '2' });
    const pass = el('input', { id: 'override-passphrase', type: 'password', autocomplete: 'off' });
    const ok = await dialog({
      title: `Unit ${serial} did not pass: finalize refused`,
      body: [
        el('p', {}, failed.length ? `Failed: ${failed.join(', ')}.` : 'The unit has no passing result.'),
        el('p', {}, 'Only a supervisor may finalize it anyway, with a reason the record keeps.'),
        el('label', { class: 'field' }, 'Reason ', reason),
        el('label', { class: 'field' }, 'Supervisor passphrase ', pass),
      ],
      buttons: [
        { value: 'cancel', label: 'Cancel' },
        { value: 'override', label: 'Override and finalize', class: 'danger' },
      ],
      focus: 'button[value="cancel"]',
      onSubmit: async () => {
        if (reason.value.trim() === '') return 'Give the reason for finalizing a unit that did not pass.';
        if (pass.value === '') return 'The supervisor passphrase is required.';
        const entry = node.recordId ? outbox?.get(node.recordId) : null;
        if (!entry || entry.state !== 'saved')
          return "The unit's record is not saved on the station server yet; try again once it is.";
        try {
          const r = await sendJson('POST', 'api/finalize-overrides', {
            record_id: node.recordId,
            reason: reason.value.trim(),
            passphrase: pass.value,
          });
          if (r.status === 201) {
            node.override = r.body;
            return null;
          }
          return r.body?.error ?? `the station server answered ${r.status}`;
        } catch (err) {
          return err instanceof ServerError ? err.message : String(err);
        }
      },
    });
    if (ok !== 'override') return;
  }
  await finalizeNode(node, ctx());
  announce(
    node.state === 'finalized'
      ? `Unit ${serial} finalized. Scan the next unit.`
      : `Finalize of unit ${serial} did not end the service.`,
  );
  $('#scan-serial').focus();
}

// ---- Runs, retries, records ----

// The unit's record goes to the station server the moment its sequence ends, and again
// (a new record holding every attempt) after a retry.
async function saveRecord(node) {
  const rec = buildUnitRecord(node, { id: newRecordId(), ...identity(), limits, limitSet });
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
  await limitsLoaded; // a unit runs with the set the server gives, never the fallback by a race
  node.recordId = null;
  node.recordNote = '';
  node.override = null;
  await runSequence(node, ctx());
  announceVerdict(node);
  await saveRecord(node);
}

async function retryOne(node, id) {
  current = node;
  if (!(await retryStep(node, id, ctx()))) return;
  announceVerdict(node);
  await saveRecord(node);
}

// What became of the last scan; an error (the default) is shown in red, news in plain text.
function scanMessage(text, kind = 'error') {
  $('#scan-message').textContent = text;
  $('#scan-message').dataset.kind = kind;
}

// The node a scanned unit goes on: the one chosen, else the first that is not running and
// holds no unit yet, else the first that is not running.
function nodeForScan() {
  const chosen = $('#scan-node').value;
  if (chosen) return nodes.find((n) => n.address === chosen) ?? null;
  return nodes.find((n) => n.state === 'idle') ?? nodes.find((n) => n.state !== 'running') ?? null;
}

async function passedBefore(serial) {
  try {
    const r = await getJson(`api/records${query({ serial, verdict: 'PASS', limit: 1 })}`);
    return r.total > 0 ? r.records[0] : null;
  } catch {
    return null; // the server cannot say: the record of this run will
  }
}

async function scan(text) {
  const serial = text.trim();
  if (!shiftSet()) return scanMessage('Start the shift first: station, operator and work order.');
  if (serial === '') return scanMessage("Scan or type the unit's serial number.");
  if (!/^[\x21-\x7e]{1,64}$/.test(serial))
    return scanMessage(`Not a serial number: ${serial} (1 to 64 printable characters, no spaces).`);
  if (nodes.length === 0) return scanMessage('Add a node first.');
  const node = nodeForScan();
  if (!node) return scanMessage('Every node is busy: wait for one to finish.');
  if (node.state === 'running') return scanMessage(`${node.address} is still running.`);
  const earlier = await passedBefore(serial);
  if (earlier) {
    const go = await dialog({
      title: `Unit ${serial} already passed`,
      body: [
        el(
          'p',
          {},
          `It passed on ${new Date(earlier.started_at).toLocaleString()} (attempt ${earlier.attempt}, station ${earlier.station}). Test it again?`,
        ),
      ],
      buttons: [
        { value: 'cancel', label: 'Cancel' },
        { value: 'again', label: 'Test again' },
      ],
      focus: 'button[value="cancel"]',
    });
    if (go !== 'again') {
      scanMessage(`Unit ${serial} not tested again.`, 'info');
      $('#scan-serial').focus();
      return;
    }
  }
  scanMessage(`Unit ${serial} on ${node.address}.`, 'info');
  node.newSn = serial;
  current = node;
  $('#scan-serial').focus();
  await runOne(node);
}

// ---- Limit sets: kept by the station server, edited with the supervisor passphrase ----

function renderLimits() {
  const stored = limitSet.version > 0;
  document.body.dataset.limitSet = `${limitSet.name}@${limitSet.version}`;
  $('#limit-set-label').textContent =
    `— ${limitSet.name}, ${stored ? `version ${limitSet.version}` : 'built in (not stored on the station server)'}`;
  const select = $('#limit-set');
  const names = limitSets.map((s) => s.name);
  select.replaceChildren(...(names.length ? names : [limitSet.name]).map((n) => el('option', { value: n }, n)));
  select.value = limitSet.name;
  $('#limits tbody').replaceChildren(
    ...Object.entries(limits).map(([id, limit]) =>
      el(
        'tr',
        { 'data-limit-step': id },
        el('td', {}, STEPS.find((s) => s.id === id)?.name ?? id),
        el('td', { class: 'words' }, describeLimit(limit)),
        el('td', {}, String(limit.attempts ?? DEFAULT_ATTEMPTS)),
      ),
    ),
  );
}

async function loadLimitSets(wanted) {
  try {
    const r = await getJson('api/limit-sets');
    limitSets = Array.isArray(r.limit_sets) ? r.limit_sets : [];
    $('#limit-set-message').textContent = '';
    delete $('#limit-set-message').dataset.kind;
  } catch (err) {
    limitSets = [];
    $('#limit-set-message').textContent = `Limit sets not read (${err.message}); the built-in limits are in force.`;
    $('#limit-set-message').dataset.kind = 'error';
  }
  const name = wanted ?? localStorage.getItem(LIMIT_SET_KEY) ?? 'default';
  limitSet =
    limitSets.find((s) => s.name === name) ??
    limitSets.find((s) => s.name === 'default') ??
    limitSets[0] ??
    BUILT_IN_SET;
  limits = limitsOf(limitSet);
  renderLimits();
  render();
}

function openEditor() {
  $('#limits-editor').hidden = false;
  $('#edit-name').value = limitSet.name;
  $('#edit-passphrase').value = '';
  $('#limits-errors').replaceChildren();
  $('#limits-edit-table tbody').replaceChildren(
    ...Object.entries(limits).map(([id, l]) => {
      const name = STEPS.find((s) => s.id === id)?.name ?? id;
      const input = (field, value, attrs = {}) =>
        el('input', {
          'data-limit': `${id}.${field}`,
          'aria-label': `${name} ${field === 'text' ? 'in words' : field}`,
          value: value ?? '',
          autocomplete: 'off',
          ...attrs,
        });
      return el(
        'tr',
        {},
        el('th', { scope: 'row' }, name),
        el('td', {}, l.kind === 'range' ? input('low', l.low, { inputmode: 'decimal' }) : ''),
        el('td', {}, l.kind === 'range' ? input('high', l.high, { inputmode: 'decimal' }) : ''),
        el(
          'td',
          {},
          l.kind === 'pattern' ? input('pattern', l.pattern, { spellcheck: 'false', class: 'pattern' }) : '',
        ),
        el('td', {}, l.kind === 'pattern' ? input('text', l.text) : ''),
        el('td', {}, input('attempts', l.attempts ?? DEFAULT_ATTEMPTS, { inputmode: 'numeric', class: 'attempts' })),
      );
    }),
  );
  $('#edit-name').focus();
}

function editedLimits() {
  const out = structuredClone(limits);
  for (const input of document.querySelectorAll('#limits-edit-table [data-limit]')) {
    const [id, field] = input.dataset.limit.split('.');
    const raw = input.value;
    if (field === 'low' || field === 'high') out[id][field] = raw.trim() === '' ? null : (parseBound(raw) ?? raw);
    else if (field === 'attempts') out[id].attempts = /^\s*\d+\s*$/.test(raw) ? Number(raw) : raw;
    else out[id][field] = raw;
  }
  return out;
}

function showLimitErrors(faults) {
  $('#limits-errors').replaceChildren(
    ...faults.map((f) => el('li', { 'data-field': f.field }, `${f.field}: ${f.message}`)),
  );
  for (const input of document.querySelectorAll('#limits-edit-table [data-limit]')) {
    input.setAttribute('aria-invalid', faults.some((f) => f.field === input.dataset.limit) ? 'true' : 'false');
  }
}

async function saveEditedLimits() {
  const name = $('#edit-name').value.trim();
  const edited = editedLimits();
  const faults = validateLimits(edited);
  if (!new RegExp(LIMIT_SET_NAME.pattern, 'u').test(name))
    faults.unshift({ field: 'name', message: `a product name: ${LIMIT_SET_NAME.text}` });
  if ($('#edit-passphrase').value === '')
    faults.push({ field: 'passphrase', message: 'the supervisor passphrase is required' });
  if (faults.length) return showLimitErrors(faults);
  let r;
  try {
    r = await sendJson('POST', 'api/limit-sets', { name, limits: edited, passphrase: $('#edit-passphrase').value });
  } catch (err) {
    return showLimitErrors([{ field: 'server', message: err.message }]);
  }
  $('#edit-passphrase').value = '';
  if (r.status !== 201)
    return showLimitErrors([
      { field: r.body?.field || 'server', message: r.body?.error ?? `the station server answered ${r.status}` },
    ]);
  localStorage.setItem(LIMIT_SET_KEY, r.body.name);
  $('#limits-editor').hidden = true;
  await loadLimitSets(r.body.name);
  $('#limit-set-message').textContent = `Saved: ${r.body.name}, version ${r.body.version}.`;
  $('#limit-set-message').dataset.kind = 'info';
}

function initLimits() {
  $('#limit-set').addEventListener('change', (e) => {
    localStorage.setItem(LIMIT_SET_KEY, e.target.value);
    loadLimitSets(e.target.value);
  });
  $('#limits-edit').addEventListener('click', openEditor);
  $('#limits-cancel').addEventListener('click', () => {
    $('#limits-editor').hidden = true;
  });
  $('#limits-editor').addEventListener('submit', (e) => {
    e.preventDefault();
    saveEditedLimits();
  });
  renderLimits();
  return loadLimitSets();
}

// ---- Exports, outbox, start ----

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

function renderOutbox() {
  const c = outbox.counts();
  const waiting = c.pending + c.sending;
  const box = $('#outbox-status');
  box.dataset.pending = String(waiting);
  box.dataset.refused = String(c.refused);
  box.dataset.sending = String(c.sending);
  const p = $('#pending-count');
  p.dataset.count = String(waiting);
  p.textContent =
    waiting === 0 ? 'No records waiting' : `${waiting} record${waiting === 1 ? '' : 's'} waiting to be sent`;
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
      toJson(
        outbox
          .refused()
          .map((e) => ({ id: e.id, serial: e.serial, status: e.status, error: e.error, record: e.record })),
      ),
    ),
  );
  await outbox.load();
}

// F8 finalizes the current unit, F9 retries its first step that may be retried, Escape
// goes back to the scan field: a shift runs from a scanner and the keyboard.
function initKeys() {
  document.addEventListener('keydown', (e) => {
    if ($('#dialog').open) return;
    if (e.key === 'Escape') {
      $('#scan-serial').focus();
      return;
    }
    if (!current || !nodes.includes(current)) return;
    if (e.key === 'F8') {
      e.preventDefault();
      const b = $(`.node[data-address="${CSS.escape(current.address)}"] button.finalize`);
      if (b && !b.disabled) finalizeOne(current);
    } else if (e.key === 'F9') {
      e.preventDefault();
      const s = failedSteps(current).find((x) => canRetry(current, x.id, limits));
      if (s && current.state !== 'running') retryOne(current, s.id);
    }
  });
}

// The page and the server come from one package; an older page kept by the browser says so.
async function checkVersion() {
  try {
    const health = await getJson('api/health');
    const text = versionNotice(PAGE_VERSION, health.version);
    $('#version-notice').textContent = text;
    $('#version-notice').hidden = text === '';
  } catch {
    // No server: the outbox line says so already.
  }
}

function init() {
  checkVersion();
  initShift();
  outboxReady = openOutbox();
  const fromQuery = new URLSearchParams(location.search).get('nodes');
  let saved = [];
  try {
    saved = JSON.parse(localStorage.getItem(NODES_KEY) ?? '[]');
  } catch {
    saved = [];
  }
  const refused = [];
  for (const a of fromQuery !== null ? fromQuery.split(',') : saved) {
    if (String(a).trim() === '') continue;
    const error = addNode(a);
    if (error && !/already on the page/.test(error)) refused.push(error);
  }
  $('#node-address-error').textContent = refused.join('; ');
  $('#add-node').addEventListener('submit', (e) => {
    e.preventDefault();
    const error = addNode($('#node-address').value);
    $('#node-address-error').textContent = error;
    $('#node-address').setAttribute('aria-invalid', error ? 'true' : 'false');
    if (!error) $('#node-address').value = '';
  });
  $('#scan-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('#scan-serial').value;
    $('#scan-serial').value = '';
    scan(text);
  });
  $('#run-all').addEventListener('click', async () => {
    $('#run-all').disabled = true;
    try {
      await Promise.all(nodes.map((n) => runOne(n)));
    } finally {
      $('#run-all').disabled = false;
    }
  });
  $('#export-json').addEventListener('click', () =>
    download(`kelpo-run-${stamp()}.json`, 'application/json', toJson(record())),
  );
  $('#export-junit').addEventListener('click', () =>
    download(`kelpo-run-${stamp()}.xml`, 'application/xml', toJUnit(record())),
  );
  initKeys();
  limitsLoaded = initLimits();
  render();
  (shiftSet() ? $('#scan-serial') : $('#station-name')).focus();
}

init();
