// The limit set in force (kept by the station server, chosen per product) and its editor,
// which saves a new version with the supervisor passphrase.
import { LIMIT_SET_NAME } from './contract.js';
import { $, el } from './dom.js';
import { BUILT_IN_SET, DEFAULT_ATTEMPTS, describeLimit, limitsOf, parseBound, validateLimits } from './limits.js';
import { STEPS } from './sequence.js';
import { getJson, sendJson } from './server.js';

const LIMIT_SET_KEY = 'kelpo-station-limit-set';

const stepName = (id) => STEPS.find((s) => s.id === id)?.name ?? id;

// The words an operator reads for a field of the editor ("Wi-Fi signal, low").
function fieldWords(field) {
  const [id, part] = String(field).split('.');
  if (!part) return id === 'name' ? 'Product' : id === 'passphrase' ? 'Supervisor passphrase' : stepName(id);
  const parts = { low: 'low', high: 'high', pattern: 'pattern', text: 'in words', attempts: 'attempts', kind: 'kind' };
  return `${stepName(id)}, ${parts[part] ?? part}`;
}

// The limits in force; onChange(limits, set) runs after every change of set.
export class LimitsEditor {
  constructor({ onChange = () => {} } = {}) {
    this.set = BUILT_IN_SET;
    this.sets = [];
    this.limits = limitsOf(this.set);
    this.onChange = onChange;
  }

  render() {
    const set = this.set;
    const stored = set.version > 0;
    document.body.dataset.limitSet = `${set.name}@${set.version}`;
    $('#limit-set-label').textContent =
      `— ${set.name}, ${stored ? `version ${set.version}` : 'built in (not stored on the station server)'}`;
    const select = $('#limit-set');
    const names = this.sets.map((s) => s.name);
    select.replaceChildren(...(names.length ? names : [set.name]).map((n) => el('option', { value: n }, n)));
    select.value = set.name;
    $('#limits tbody').replaceChildren(
      ...Object.entries(this.limits).map(([id, limit]) =>
        el(
          'tr',
          { 'data-limit-step': id },
          el('td', {}, stepName(id)),
          el('td', { class: 'words' }, describeLimit(limit)),
          el('td', {}, String(limit.attempts ?? DEFAULT_ATTEMPTS)),
        ),
      ),
    );
  }

  async load(wanted) {
    const message = $('#limit-set-message');
    try {
      const r = await getJson('api/limit-sets');
      this.sets = Array.isArray(r.limit_sets) ? r.limit_sets : [];
      message.textContent = '';
      delete message.dataset.kind;
    } catch {
      this.sets = [];
      message.textContent = 'The station server cannot be reached: the built-in limits are in force.';
      message.dataset.kind = 'error';
    }
    const name = wanted ?? localStorage.getItem(LIMIT_SET_KEY) ?? 'default';
    this.set =
      this.sets.find((s) => s.name === name) ??
      this.sets.find((s) => s.name === 'default') ??
      this.sets[0] ??
      BUILT_IN_SET;
    this.limits = limitsOf(this.set);
    this.render();
    this.onChange(this.limits, this.set);
  }

  open() {
    $('#limits-editor').hidden = false;
    $('#edit-name').value = this.set.name;
    $('#edit-passphrase').value = '';
    $('#limits-errors').replaceChildren();
    $('#limits-edit-table tbody').replaceChildren(
      ...Object.entries(this.limits).map(([id, l]) => {
        const name = stepName(id);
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

  edited() {
    const out = structuredClone(this.limits);
    for (const input of document.querySelectorAll('#limits-edit-table [data-limit]')) {
      const [id, field] = input.dataset.limit.split('.');
      const raw = input.value;
      if (field === 'low' || field === 'high') out[id][field] = raw.trim() === '' ? null : (parseBound(raw) ?? raw);
      else if (field === 'attempts') out[id].attempts = /^\s*\d+\s*$/.test(raw) ? Number(raw) : raw;
      else out[id][field] = raw;
    }
    return out;
  }

  showErrors(faults) {
    $('#limits-errors').replaceChildren(
      ...faults.map((f) => el('li', { 'data-field': f.field }, `${fieldWords(f.field)}: ${f.message}`)),
    );
    for (const input of document.querySelectorAll('#limits-edit-table [data-limit]')) {
      input.setAttribute('aria-invalid', faults.some((f) => f.field === input.dataset.limit) ? 'true' : 'false');
    }
  }

  async save() {
    const name = $('#edit-name').value.trim();
    const edited = this.edited();
    const faults = validateLimits(edited);
    if (!new RegExp(LIMIT_SET_NAME.pattern, 'u').test(name))
      faults.unshift({ field: 'name', message: `a product name: ${LIMIT_SET_NAME.text}` });
    if ($('#edit-passphrase').value === '')
      faults.push({ field: 'passphrase', message: 'the supervisor passphrase is required' });
    if (faults.length) return this.showErrors(faults);
    let r;
    try {
      r = await sendJson('POST', 'api/limit-sets', { name, limits: edited, passphrase: $('#edit-passphrase').value });
    } catch {
      return this.showErrors([{ field: 'server', message: 'the station server cannot be reached; nothing was saved' }]);
    }
    $('#edit-passphrase').value = '';
    if (r.status !== 201)
      return this.showErrors([
        { field: r.body?.field || 'server', message: r.body?.error ?? `the station server answered ${r.status}` },
      ]);
    localStorage.setItem(LIMIT_SET_KEY, r.body.name);
    $('#limits-editor').hidden = true;
    await this.load(r.body.name);
    $('#limit-set-message').textContent = `Saved: ${r.body.name}, version ${r.body.version}.`;
    $('#limit-set-message').dataset.kind = 'info';
  }

  // Wires the panel's controls; gives the first load.
  init() {
    $('#limit-set').addEventListener('change', (e) => {
      localStorage.setItem(LIMIT_SET_KEY, e.target.value);
      this.load(e.target.value);
    });
    $('#limits-edit').addEventListener('click', () => this.open());
    $('#limits-cancel').addEventListener('click', () => {
      $('#limits-editor').hidden = true;
    });
    $('#limits-editor').addEventListener('submit', (e) => {
      e.preventDefault();
      this.save();
    });
    this.render();
    return this.load();
  }
}
