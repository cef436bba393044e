// The history of the stored records: search by serial number (every attempt, newest
// first), filters, the full record of one attempt, and exports of the selection.
import { el, getJson, localToUtc, query, shownTime, utcToLocal } from './server.js';
import { DEFAULT_LIMITS, STEP_NAMES } from './contract.js';
import { describeLimit } from './limits.js';
import { STEPS } from './sequence.js';
import { verdictClass } from './verdict.js';
import { ensureSession } from './login.js';

// A record's step names ("wifi_signal") as the operator reads them ("Wi-Fi signal").
const STEP_WORDS = Object.fromEntries(
  Object.entries(STEP_NAMES).map(([id, name]) => [name, STEPS.find((s) => s.id === id)?.name ?? name]),
);
const STEP_ID = Object.fromEntries(Object.entries(STEP_NAMES).map(([id, name]) => [name, id]));

const $ = (sel) => document.querySelector(sel);
const PAGE = 100;
const FIELDS = {
  serial: '#f-serial',
  from: '#f-from',
  to: '#f-to',
  verdict: '#f-verdict',
  work_order: '#f-work-order',
};
let shown = 0;
let total = 0;
let generation = 0;

function filters() {
  return {
    serial: $('#f-serial').value.trim(),
    from: localToUtc($('#f-from').value),
    to: localToUtc($('#f-to').value),
    verdict: $('#f-verdict').value,
    work_order: $('#f-work-order').value.trim(),
  };
}

function fillForm(params) {
  for (const [k, sel] of Object.entries(FIELDS)) {
    const v = params.get(k) ?? '';
    $(sel).value = k === 'from' || k === 'to' ? utcToLocal(v) : v;
  }
}

function message(text) {
  $('#message').hidden = !text;
  $('#message').textContent = text ?? '';
}

function row(r) {
  // A row opens its record by click, Enter or Space: the table is read from the keyboard too.
  return el(
    'tr',
    {
      'data-id': r.id,
      'data-verdict': r.verdict,
      tabindex: '0',
      'aria-label': `${r.serial}, attempt ${r.attempt}, ${r.verdict}: open the record`,
      onclick: () => openRecord(r.id),
      onkeydown: (e) => {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        e.preventDefault();
        openRecord(r.id);
      },
    },
    el('td', {}, shownTime(r.started_at)),
    el('td', { class: 'serial' }, r.serial),
    el('td', { class: 'attempt' }, r.attempt),
    el('td', { class: `verdict ${verdictClass(r.verdict)}` }, r.verdict),
    el('td', {}, r.work_order),
    el('td', {}, r.station),
    el('td', {}, r.operator),
    el('td', {}, r.node_address),
  );
}

function updateExports(f) {
  for (const format of ['csv', 'json', 'junit']) $(`#export-${format}`).href = `api/export${query({ format, ...f })}`;
}

// A new search closes the record shown, unless it is the one the address names.
async function search({ more = false, keepRecord = false } = {}) {
  const f = filters();
  const mine = ++generation;
  if (!more) {
    shown = 0;
    const record = keepRecord ? new URLSearchParams(location.search).get('record') : null;
    if (!record) {
      $('#record').hidden = true;
      delete $('#record').dataset.id;
    }
    history.replaceState(null, '', `${location.pathname}${query({ ...f, record })}`);
    updateExports(f);
  }
  message('');
  try {
    const page = await getJson(`api/records${query({ ...f, limit: PAGE, offset: shown })}`);
    if (mine !== generation) return; // a newer search has started
    const rows = page.records.map(row);
    if (more) $('#results tbody').append(...rows);
    else $('#results tbody').replaceChildren(...rows);
    shown += page.records.length;
    total = page.total;
    $('#summary').textContent = `${total} record${total === 1 ? '' : 's'}${shown < total ? `, ${shown} shown` : ''}`;
    $('#more').hidden = shown >= total;
    $('#results').dataset.loaded = String(mine);
  } catch (err) {
    message(err.message);
  }
}

// The text an exact pattern stands for ("^KTV6\\-12AB$" → "KTV6-12AB"), or null.
function exactText(pattern) {
  const m = /^\^((?:\\.|[^\\^$.*+?()[\]{}|])*)\$$/.exec(pattern);
  return m ? m[1].replace(/\\(.)/g, '$1') : null;
}

// The step's limit in words: a range with its unit, a pattern by the words of the limit set
// the record ran with, a programmed number as "exactly …".
function limitText(s, limits) {
  if (s.pattern !== null && s.pattern !== undefined) {
    const own = limits?.[STEP_ID[s.name]];
    if (own?.kind === 'pattern' && own.pattern === s.pattern) return describeLimit(own);
    const exact = exactText(s.pattern);
    if (exact !== null) return `exactly ${exact}`;
    return 'matches the pattern in force then';
  }
  if (s.low === null && s.high === null) return '';
  return `${s.low ?? '−∞'} … ${s.high ?? '+∞'}${s.unit ? ` ${s.unit}` : ''}`;
}

// The limits of the set a record ran with, for their words; the built-in set for version 0.
async function limitsOfRecord(r) {
  const set = r.limit_set ?? {};
  if (!set.version) return DEFAULT_LIMITS;
  try {
    return (await getJson(`api/limit-set${query({ name: set.name, version: set.version })}`)).limits;
  } catch {
    return null;
  }
}

async function openRecord(id) {
  const box = $('#record');
  for (const tr of document.querySelectorAll('#results tbody tr'))
    tr.setAttribute('aria-selected', String(tr.dataset.id === id));
  const q = new URLSearchParams(location.search);
  q.set('record', id);
  history.replaceState(null, '', `${location.pathname}?${q}`);
  let r;
  try {
    r = await getJson(`api/records/${encodeURIComponent(id)}`);
  } catch (err) {
    box.hidden = false;
    box.replaceChildren(el('p', { class: 'message' }, `Record ${id}: ${err.message}`));
    return;
  }
  const meta = [
    ['Serial number', r.serial],
    ['Attempt', r.attempt],
    ['Verdict', r.verdict],
    ['Started', `${shownTime(r.started_at)} (${r.started_at})`],
    ['Ended', `${shownTime(r.ended_at)} (${r.ended_at})`],
    ['Station', r.station],
    ['Operator', r.operator],
    ['Work order', r.work_order],
    ['Node', r.node_address],
    ['Firmware', r.firmware],
    ['Serial number read', r.sn_read],
    ['Serial number programmed', r.sn_programmed],
    ['Limit set', `${r.limit_set?.name ?? ''} version ${r.limit_set?.version ?? ''}`],
    ['Record id', r.id],
    ['Stored', r.stored_at ?? ''],
    // Records stored before records carried versions, or made by a page that did not say.
    ['Station server version', r.server_version ?? 'not known'],
    ['Page version', r.page_version ?? 'not known'],
  ];
  // A supervisor's leave to finalize this unit although it did not pass, with the reason.
  try {
    const o = await getJson(`api/finalize-overrides?record_id=${encodeURIComponent(r.id)}`);
    for (const x of o.overrides ?? []) {
      const who = x.supervisor ?? 'the supervisor passphrase';
      meta.push(['Finalize override', `${x.reason} (${who}, ${shownTime(x.created_at)})`]);
    }
  } catch {
    // an older server without overrides: nothing to show
  }
  if (r.note) meta.push(['Note', r.note]);
  const limits = await limitsOfRecord(r);
  const steps = (r.steps ?? []).map((s) =>
    el(
      'tr',
      { 'data-step': s.name, 'data-verdict': s.verdict, 'data-attempt': String(s.attempt ?? 1) },
      el(
        'td',
        { title: s.name },
        (s.attempt ?? 1) > 1
          ? `${STEP_WORDS[s.name] ?? s.name} (attempt ${s.attempt})`
          : (STEP_WORDS[s.name] ?? s.name),
      ),
      el('td', { class: 'value' }, s.value === null || s.value === undefined ? '—' : String(s.value)),
      el('td', {}, s.unit ?? ''),
      el('td', { title: s.pattern ?? '' }, limitText(s, limits)),
      el('td', { class: `verdict ${verdictClass(s.verdict)}` }, s.verdict),
      el('td', { class: 'note' }, s.note ?? ''),
      el('td', {}, s.http_status ?? ''),
      el('td', { class: 'body' }, s.body ?? ''),
      el('td', {}, shownTime(s.started_at)),
      el('td', {}, s.started_at && s.ended_at ? `${Date.parse(s.ended_at) - Date.parse(s.started_at)} ms` : ''),
    ),
  );
  box.hidden = false;
  box.dataset.id = r.id;
  box.replaceChildren(
    el('h2', {}, `${r.serial}, attempt ${r.attempt}: `, el('span', { class: verdictClass(r.verdict) }, r.verdict)),
    el('dl', { class: 'meta' }, ...meta.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v ?? '')])),
    el(
      'table',
      { class: 'steps' },
      el(
        'thead',
        {},
        el(
          'tr',
          {},
          ...['Step', 'Value', 'Unit', 'Limits', 'Verdict', 'Note', 'HTTP', 'Answer', 'Started', 'Took'].map((h) =>
            el('th', {}, h),
          ),
        ),
      ),
      el('tbody', {}, ...steps),
    ),
  );
  box.scrollIntoView({ block: 'nearest' });
}

async function init() {
  await ensureSession();
  const params = new URLSearchParams(location.search);
  fillForm(params);
  $('#filters').addEventListener('submit', (e) => {
    e.preventDefault();
    search();
  });
  $('#filters').addEventListener('reset', () => setTimeout(() => search(), 0));
  $('#more').addEventListener('click', () => search({ more: true }));
  search({ keepRecord: true });
  if (params.get('record')) openRecord(params.get('record'));
}

init();
