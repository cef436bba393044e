// The tiles of the slots: each shows its slot, the unit's serial number, its state, progress
// ("7/10"), elapsed time and, once the sequence ended, the verdict word and what to do next;
// the steps open on demand. Each tile is made once and only what changed is written.
import { $, el } from './dom.js';
import { describeLimit } from './limits.js';
import { maxAttempts, canRetry, STATE_TEXT } from './sequence.js';
import { failedSteps, PHASE_TEXT, progress, retryable, serialOf, slotVerdict } from './slots.js';

const RECORD_TEXT = {
  pending: 'waiting to be sent',
  sending: 'being sent',
  saved: 'saved',
  refused: 'refused by the station server',
};

const STEP_VERDICT_TEXT = { pass: 'pass', fail: 'fail', error: 'error', skipped: 'skipped', running: 'running' };

function valueText(s) {
  if (s.value === null || s.value === undefined) return '—';
  return String(s.value);
}

// Writes only when the text differs: a tile that did not change costs no layout.
function text(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

// Setting hidden again writes the attribute again, which a tile that did not change must not.
function hide(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

function attr(node, name, value) {
  if (value === null || value === undefined || value === false) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== String(value)) node.setAttribute(name, String(value));
}

function seconds(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, '0')} s`;
}

// One short line telling the operator what to do next with the slot's unit.
export function nextAction(slot, limits) {
  const node = slot.node;
  if (slot.phase === 'interrupted') return 'Cut off by a reload: press F8 to store it as interrupted.';
  const v = slotVerdict(slot);
  if (node.state === 'no-answer') return 'Nothing answers: check power and cable; Escape sets it aside.';
  if (node.state === 'service-ended' || node.state === 'stopped') return 'Escape sets the unit aside for rework.';
  if (node.snRefused) return 'Check the label: F9 retries programming, Escape sets it aside.';
  if (v === 'PASS') return 'Press F8 to finalize.';
  const retry = retryable(slot, limits);
  if (retry) return `F9 retries ${retry.name}; Escape sets it aside.`;
  return 'Escape sets the unit aside for rework.';
}

// What the announcer says when a unit's sequence ends.
export function verdictAnnouncement(slot, limits) {
  const v = slotVerdict(slot);
  if (!v) return '';
  const failed = slot.node.state === 'stopped' ? [] : failedSteps(slot).map((s) => s.name);
  const stopped = slot.node.state === 'stopped' ? ' The node stopped answering.' : '';
  return `${slot.name}, unit ${serialOf(slot)}: ${v}.${stopped}${slot.node.snRefused ? ' Serial programming refused by the node.' : ''}${failed.length ? ` Failed: ${failed.join(', ')}.` : ''} ${nextAction(slot, limits)}`;
}

export class SlotView {
  // app gives { slots, selected, limits, now(), outboxEntry(id), select(slot), retry(slot, id) }.
  constructor(app, root) {
    this.app = app;
    this.root = root;
    this.tiles = new Map();
  }

  // Makes the tiles anew: for a new list of slots only.
  build() {
    this.tiles.clear();
    this.root.replaceChildren(
      ...this.app.slots.map((slot) => {
        const t = this.tile(slot);
        this.tiles.set(slot, t);
        return t.root;
      }),
    );
    for (const slot of this.app.slots) this.update(slot);
  }

  tile(slot) {
    const t = {};
    t.name = el('span', { class: 'slot-name' }, `${slot.index + 1} · ${slot.name}`);
    t.serial = el('span', { class: 'unit-serial' });
    t.state = el('span', { class: 'state' });
    t.progress = el('span', { class: 'progress' });
    t.elapsed = el('span', { class: 'elapsed' });
    t.mock = el(
      'span',
      { class: 'badge mock', title: 'The node answers from its built-in samples (USE_MOCK_DATA)', hidden: true },
      'MOCK MODE',
    );
    t.verdict = el('div', { class: 'verdict-word' });
    t.failed = el('p', { class: 'failed-steps' });
    t.next = el('p', { class: 'next-action' });
    t.record = el('div', { class: 'record-status' });
    t.last = el('p', { class: 'last-unit' });
    t.rows = new Map();
    t.tbody = el('tbody');
    t.steps = el(
      'details',
      { class: 'steps' },
      el('summary', {}, 'Steps'),
      el(
        'table',
        {},
        el('caption', { class: 'visually-hidden' }, `Steps on ${slot.name}`),
        el(
          'thead',
          {},
          el(
            'tr',
            {},
            ...['Step', 'Value', 'Unit', 'Limits', 'Verdict', 'Note', 'Action'].map((h) =>
              el('th', { scope: 'col' }, h),
            ),
          ),
        ),
        t.tbody,
      ),
    );
    t.root = el(
      'section',
      {
        class: 'slot',
        'data-slot': slot.name,
        'data-address': slot.address,
        'aria-label': slot.name,
        onclick: () => this.app.select(slot),
        onfocusin: () => this.app.select(slot),
      },
      el('header', {}, el('h3', {}, t.name, ' ', t.serial)),
      el('p', { class: 'tile-line' }, t.state, ' ', t.progress, ' ', t.elapsed, ' ', t.mock),
      t.verdict,
      t.failed,
      t.next,
      t.record,
      t.last,
      t.steps,
    );
    return t;
  }

  // Writes what changed of one slot's tile.
  update(slot) {
    const t = this.tiles.get(slot);
    if (!t) return;
    const { app } = this;
    const node = slot.node;
    const v = slotVerdict(slot);
    const serial = serialOf(slot);
    attr(t.root, 'data-phase', slot.phase);
    attr(t.root, 'data-state', node.state);
    attr(t.root, 'data-unit-verdict', v ?? '');
    attr(t.root, 'data-sn-refused', node.snRefused ? 'true' : 'false');
    attr(t.root, 'data-selected', slot === app.selected ? 'true' : 'false');
    attr(t.root, 'aria-current', slot === app.selected ? 'true' : null);
    attr(t.root, 'aria-label', `${slot.name}${serial ? `, unit ${serial}` : ', free'}`);
    text(t.serial, serial);
    const stateText =
      slot.phase === 'verdict' || slot.phase === 'empty'
        ? slot.phase === 'empty'
          ? PHASE_TEXT.empty
          : (STATE_TEXT[node.state] ?? node.state)
        : PHASE_TEXT[slot.phase];
    text(t.state, stateText);
    text(t.progress, slot.phase === 'empty' ? '' : progress(slot));
    hide(t.mock, !node.mock);
    this.tick(slot);
    text(t.verdict, v ?? '');
    hide(t.verdict, !v);
    attr(t.verdict, 'class', `verdict-word${v ? ` ${v.toLowerCase()}` : ''}`);
    const failed = v ? failedSteps(slot) : [];
    // A node that stopped answering is the reason, not the steps it left unanswered.
    const failedText =
      node.state === 'stopped'
        ? 'Node stopped answering'
        : failed.length
          ? `Failed: ${failed.map((s) => s.name).join(', ')}`
          : '';
    text(t.failed, failedText);
    hide(t.failed, failedText === '');
    text(t.next, v ? nextAction(slot, app.limits) : '');
    hide(t.next, !v);
    this.recordStatus(slot, t);
    text(
      t.last,
      slot.phase === 'empty' && slot.last
        ? `Last: ${slot.last.serial} ${slot.last.verdict ?? ''}, ${slot.last.how}`
        : '',
    );
    hide(t.last, !(slot.phase === 'empty' && slot.last));
    this.updateSteps(slot, t);
  }

  // The elapsed time of a running unit; called every second for the running ones.
  tick(slot) {
    const t = this.tiles.get(slot);
    if (!t) return;
    const node = slot.node;
    let ms = null;
    if (slot.phase !== 'empty' && node.startedAt) {
      const end = node.finishedAt && slot.phase !== 'running' ? Date.parse(node.finishedAt) : this.app.now();
      ms = end - Date.parse(node.startedAt);
    }
    text(t.elapsed, ms === null ? '' : seconds(ms));
  }

  recordStatus(slot, t) {
    const box = t.record;
    if (slot.recordNote) {
      attr(box, 'data-record', 'unsaved');
      attr(box, 'data-record-id', null);
      text(box, `Record not saved: ${slot.recordNote}`);
      hide(box, false);
      return;
    }
    let e = slot.recordId ? this.app.outboxEntry(slot.recordId) : null;
    // The outbox lets a saved record go; the slot keeps what it last said of it (and a
    // reload brings that back with the slot).
    if (e)
      slot.recordSeen = {
        id: e.id,
        state: e.state,
        error: e.error,
        answer: e.answer ? { attempt: e.answer.attempt } : null,
      };
    else if (slot.recordId && slot.recordSeen?.id === slot.recordId)
      e = { ...slot.recordSeen, serial: slot.node.newSn };
    hide(box, !e);
    if (!e) {
      attr(box, 'data-record', null);
      attr(box, 'data-record-id', null);
      return;
    }
    let words = `Record ${RECORD_TEXT[e.state] ?? e.state}`;
    if (e.state === 'saved' && e.answer?.attempt) words += ` (attempt ${e.answer.attempt})`;
    if (e.state === 'refused') words += `: ${e.error}`;
    else if (e.state !== 'saved' && e.error) words += ` (${e.error})`;
    const key = `${e.id} ${e.state} ${words}`;
    if (box.dataset.key === key) return;
    box.dataset.key = key;
    attr(box, 'data-record', e.state);
    attr(box, 'data-record-id', e.id);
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
    box.replaceChildren(words, link ? ' · ' : '', link);
  }

  retryCell(slot, s) {
    const { limits } = this.app;
    const node = slot.node;
    if (slot.phase !== 'verdict' || (s.verdict !== 'fail' && s.verdict !== 'error') || s.id === 'finalize') return null;
    const max = maxAttempts(limits, s.id);
    const left = max - s.attempt;
    if (!canRetry(node, s.id, limits))
      return left <= 0 ? el('span', { class: 'retries-used' }, `${s.attempt} of ${max} tries used`) : null;
    return el(
      'button',
      {
        class: 'retry',
        type: 'button',
        'data-retry': s.id,
        'aria-label': `Retry ${s.name} on ${slot.name} (${left} left)`,
        onclick: () => this.app.retry(slot, s.id),
      },
      `Retry (${left} left)`,
    );
  }

  updateSteps(slot, t) {
    const { limits } = this.app;
    for (const s of slot.node.steps) {
      let r = t.rows.get(s.id);
      if (!r) {
        r = {
          cells: ['name', 'value', 'unit', 'limits', 'verdict', 'note', 'action'].map((c) => el('td', { class: c })),
        };
        r.tr = el('tr', { 'data-step': s.id }, ...r.cells);
        t.rows.set(s.id, r);
        t.tbody.append(r.tr);
      }
      const [name, value, unit, lim, verdict, note, action] = r.cells;
      attr(r.tr, 'data-verdict', s.verdict);
      attr(r.tr, 'data-attempt', String(s.attempt ?? 0));
      text(name, s.name);
      text(value, valueText(s));
      text(unit, s.unit || '');
      text(lim, describeLimit(s.limit ?? limits[s.id]));
      text(verdict, STEP_VERDICT_TEXT[s.verdict] ?? '');
      text(note, s.note || '');
      const key = `${slot.phase} ${s.verdict} ${s.attempt}`;
      if (action.dataset.key !== key) {
        action.dataset.key = key;
        const cell = this.retryCell(slot, s);
        action.replaceChildren(...(cell ? [cell] : []));
      }
    }
  }

  // The banner naming the selected slot and what its keys do.
  banner(message = '') {
    const slot = this.app.selected;
    const b = $('#selected-banner');
    if (!slot) return text(b, message || 'No slot selected: press a slot number to select one.');
    const v = slotVerdict(slot);
    let hint;
    if (slot.phase === 'empty') hint = 'free: the next scan goes here';
    else if (slot.phase === 'running' || slot.phase === 'scanned') hint = `testing ${serialOf(slot)}`;
    else if (slot.phase === 'interrupted') hint = 'press F8 to store the interrupted unit';
    else if (v === 'PASS') hint = 'press F8 to finalize';
    else
      hint = retryable(slot, this.app.limits) ? 'press F9 to retry, Escape to set aside' : 'press Escape to set aside';
    text(b, `${slot.name} — ${hint}${message ? `. ${message}` : ''}`);
  }
}
