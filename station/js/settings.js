// The engineer's screen: the slots of this station (kept by the station server, saved with
// the supervisor passphrase) and this browser's run settings.
import { normalizeAddress } from './api.js';
import { $, el } from './dom.js';
import { RUN_DEFAULTS, runSettings, saveRunSettings } from './run-settings.js';
import { getJson, query, sendJson } from './server.js';
import { SLOT_FIELD_WORDS } from './slots.js';
import { ensureSession } from './login.js';

const IDENTITY_KEY = 'kelpo-station-identity';

function slotRow(slot = { name: '', address: '', fixture: '' }) {
  const input = (field, value, label) =>
    el('input', {
      'data-field': field,
      value: value ?? '',
      'aria-label': label,
      autocomplete: 'off',
      spellcheck: 'false',
    });
  const n = $('#slots-table tbody').children.length + 1;
  const row = el(
    'tr',
    {},
    el('td', {}, input('name', slot.name || `Slot ${n}`, 'Slot name')),
    el('td', {}, input('address', slot.address, 'Node address')),
    el('td', {}, input('fixture', slot.fixture, 'Fixture barcode')),
    el('td', {}, el('button', { type: 'button', class: 'remove-slot', onclick: () => row.remove() }, 'Remove')),
  );
  return row;
}

function editedSlots() {
  return [...document.querySelectorAll('#slots-table tbody tr')].map((tr) => {
    const v = (f) => tr.querySelector(`[data-field="${f}"]`).value.trim();
    return { name: v('name'), address: v('address'), fixture: v('fixture') };
  });
}

function showErrors(faults) {
  $('#slots-errors').replaceChildren(...faults.map((f) => el('li', { 'data-field': f.field }, f.text)));
  const rows = [...document.querySelectorAll('#slots-table tbody tr')];
  for (const input of document.querySelectorAll('#slots-table [data-field]'))
    input.setAttribute('aria-invalid', 'false');
  for (const f of faults) {
    const m = /^slots\[(\d+)\]\.(\w+)$/.exec(f.field);
    const input = m ? rows[Number(m[1])]?.querySelector(`[data-field="${m[2]}"]`) : null;
    input?.setAttribute('aria-invalid', 'true');
  }
}

// A fault of the server or of this page in words: "Slot 2, node address: ...".
function faultText(field, message, slots) {
  const m = /^slots\[(\d+)\]\.(\w+)$/.exec(field ?? '');
  if (!m) return message;
  const name = slots[Number(m[1])]?.name || `row ${Number(m[1]) + 1}`;
  return `${name}, ${SLOT_FIELD_WORDS[m[2]] ?? m[2]}: ${message}`;
}

async function load() {
  const station = $('#settings-station').value.trim();
  $('#slots-message').textContent = '';
  if (station === '') return;
  try {
    const r = await getJson(`api/slots${query({ station })}`);
    $('#slots-table tbody').replaceChildren();
    for (const s of r.slots) $('#slots-table tbody').append(slotRow(s));
    if (r.slots.length === 0) $('#slots-message').textContent = `Station ${station} has no slots yet.`;
  } catch {
    $('#slots-message').textContent = 'The station server cannot be reached: the slots cannot be read.';
  }
}

async function save() {
  const station = $('#settings-station').value.trim();
  const slots = editedSlots();
  const faults = [];
  if (station === '') faults.push({ field: 'station', text: 'Station: give the station name.' });
  slots.forEach((s, i) => {
    const a = normalizeAddress(s.address);
    if (a.error) faults.push({ field: `slots[${i}].address`, text: faultText(`slots[${i}].address`, a.error, slots) });
    else s.address = a.address;
  });
  if ($('#slots-passphrase').value === '')
    faults.push({ field: 'passphrase', text: 'Supervisor passphrase: it is required to save the slots.' });
  if (faults.length) return showErrors(faults);
  let r;
  try {
    r = await sendJson('POST', 'api/slots', { station, slots, passphrase: $('#slots-passphrase').value });
  } catch {
    return showErrors([{ field: 'server', text: 'The station server cannot be reached; nothing was saved.' }]);
  }
  $('#slots-passphrase').value = '';
  if (r.status !== 200) {
    const field = r.body?.field ?? 'server';
    return showErrors([
      { field, text: faultText(field, r.body?.error ?? `the station server answered ${r.status}`, slots) },
    ]);
  }
  showErrors([]);
  $('#slots-message').textContent =
    `Saved: ${r.body.slots.length} slot${r.body.slots.length === 1 ? '' : 's'} for station ${station}.`;
}

async function init() {
  await ensureSession();
  let id = {};
  try {
    id = JSON.parse(localStorage.getItem(IDENTITY_KEY) ?? '{}') ?? {};
  } catch {
    id = {};
  }
  $('#settings-station').value = new URLSearchParams(location.search).get('station') ?? id.station ?? '';
  $('#settings-station').addEventListener('change', load);
  $('#add-slot').addEventListener('click', () => {
    const row = slotRow();
    $('#slots-table tbody').append(row);
    row.querySelector('[data-field="address"]').focus();
  });
  $('#slots-form').addEventListener('submit', (e) => {
    e.preventDefault();
    save();
  });
  const run = runSettings();
  $('#ble-address').value = run.bleAddress;
  $('#timeout').value = String(run.timeoutMs);
  $('#run-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const timeoutMs = Number($('#timeout').value);
    saveRunSettings({
      bleAddress: $('#ble-address').value.trim() || RUN_DEFAULTS.bleAddress,
      timeoutMs: Number.isInteger(timeoutMs) && timeoutMs >= 100 ? timeoutMs : RUN_DEFAULTS.timeoutMs,
    });
    $('#run-message').textContent = 'Saved for this browser.';
  });
  load();
}

init();
