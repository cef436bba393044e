// The shift: station, operator and work order, typed once and shown while it lasts.
import { $ } from './dom.js';

const IDENTITY_KEY = 'kelpo-station-identity';
const IDENTITY_FIELDS = { station: '#station-name', operator: '#operator', workOrder: '#work-order' };

export function identity() {
  return Object.fromEntries(Object.entries(IDENTITY_FIELDS).map(([k, sel]) => [k, $(sel).value.trim()]));
}

export function shiftSet() {
  return Object.values(identity()).every((v) => v !== '');
}

function showShift() {
  const id = identity();
  const set = shiftSet();
  $('#shift-form').hidden = set;
  $('#shift-form').closest('section').hidden = set;
  $('#shift-summary').hidden = !set;
  $('#shift-text').textContent = `Station ${id.station} · Operator ${id.operator} · Work order ${id.workOrder}`;
}

// onChange runs when a shift starts or changes.
export function initShift({ onChange = () => {} } = {}) {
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
    onChange(identity());
    $('#scan-serial').focus();
  });
  $('#shift-change').addEventListener('click', () => {
    $('#shift-form').hidden = false;
    $('#shift-form').closest('section').hidden = false;
    $('#shift-summary').hidden = true;
    $('#station-name').focus();
  });
  showShift();
}
