// The cards of the nodes and their units: the verdict word, what to do next, the steps with
// their values and limits, the record's way to the station server.
import { $, el } from './dom.js';
import { describeLimit } from './limits.js';
import { STATE_TEXT } from './sequence.js';
import { unitSerial } from './unitrecord.js';
import { canRetry, failedSteps, maxAttempts, retryable, SEQUENCE_STEPS, unitVerdict } from './units.js';

const RECORD_TEXT = {
  pending: 'waiting to be sent to the station server',
  sending: 'being sent to the station server',
  saved: 'saved',
  refused: 'refused by the station server',
};

function valueText(s) {
  if (s.value === null || s.value === undefined) return '—';
  return String(s.value);
}

// One line telling the operator what to do next.
export function nextAction(node, limits) {
  const v = unitVerdict(node);
  if (node.state === 'finalized') return 'Finalized. Scan the next unit.';
  if (node.state === 'no-answer')
    return 'Nothing answers at this address: check the node is powered and cabled, then scan the unit again.';
  if (node.state === 'service-ended')
    return 'The node stopped answering: set the unit aside for rework and scan the next one.';
  if (node.snRefused)
    return `The node refused serial number ${node.newSn}: check the label, then retry programming (F9) or set the unit aside.`;
  if (v === 'PASS') return 'Press F8 to finalize the unit, then scan the next one.';
  const retry = retryable(node, limits);
  if (retry) return `Press F9 to retry ${retry.name}, or set the unit aside for rework and scan the next one.`;
  return 'Set the unit aside for rework and scan the next one.';
}

// What the announcer says when a unit's sequence ends.
export function verdictAnnouncement(node, limits) {
  const v = unitVerdict(node);
  if (!v) return '';
  const failed = failedSteps(node).map((s) => s.name);
  const serial = unitSerial(node) || node.address;
  return `Unit ${serial}: ${v}.${node.snRefused ? ' Serial programming refused by the node.' : ''}${failed.length ? ` Failed: ${failed.join(', ')}.` : ''} ${nextAction(node, limits)}`;
}

export class SlotView {
  // app gives { nodes, current, limits, outboxEntry(id) } and the actions run, retry,
  // finalize, remove, select.
  constructor(app) {
    this.app = app;
  }

  recordStatus(node) {
    if (node.recordNote)
      return el('div', { class: 'record-status', 'data-record': 'unsaved' }, `Record not saved: ${node.recordNote}`);
    const e = node.recordId ? this.app.outboxEntry(node.recordId) : null;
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

  verdictBanner(node) {
    const v = unitVerdict(node);
    if (!v) return '';
    const failed = failedSteps(node);
    return el(
      'div',
      { class: `verdict-banner ${v.toLowerCase()}`, 'data-unit-verdict': v },
      el('div', { class: 'verdict-word' }, v),
      node.snRefused ? el('p', { class: 'sn-refused' }, 'Serial programming refused by the node') : '',
      failed.length ? el('p', { class: 'failed-steps' }, `Failed: ${failed.map((s) => s.name).join(', ')}`) : '',
      el('p', { class: 'next-action' }, nextAction(node, this.app.limits)),
    );
  }

  retryCell(node, s) {
    const { limits } = this.app;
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
        onclick: () => this.app.retry(node, s.id),
      },
      `Retry (${left} left)`,
    );
  }

  card(node) {
    const { app } = this;
    const busy = node.state === 'running' || node.steps.some((s) => s.verdict === 'running');
    const ended = node.state === 'finalized' || node.state === 'service-ended';
    const unreachable = node.state === 'no-answer' || node.state === 'idle';
    const serial = unitSerial(node);
    const v = unitVerdict(node);
    const card = el('section', {
      class: `node${node === app.current ? ' current' : ''}`,
      'data-state': node.state,
      'data-address': node.address,
      'data-unit-verdict': v ?? '',
      'data-sn-refused': node.snRefused ? 'true' : 'false',
      'aria-label': `Node ${node.address}${serial ? `, unit ${serial}` : ''}`,
      onfocusin: () => app.select(node),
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
      this.verdictBanner(node),
      el(
        'div',
        { class: 'controls' },
        el('span', { class: 'state' }, STATE_TEXT[node.state] ?? node.state),
        node.mock
          ? el(
              'span',
              { class: 'badge mock', title: 'The node answers from its built-in samples (USE_MOCK_DATA)' },
              'MOCK MODE',
            )
          : '',
      ),
      this.recordStatus(node),
      el(
        'div',
        { class: 'controls' },
        el('label', {}, 'Program ', snInput),
        el('button', { class: 'run primary', type: 'button', disabled: busy, onclick: () => app.run(node) }, 'Run'),
        el(
          'button',
          {
            class: 'finalize danger',
            type: 'button',
            disabled: busy || ended || unreachable,
            onclick: () => app.finalize(node),
          },
          'Finalize',
        ),
        el('button', { class: 'remove', type: 'button', disabled: busy, onclick: () => app.remove(node) }, 'Remove'),
      ),
    );
    const rows = node.steps.map((s) =>
      el(
        'tr',
        { 'data-step': s.id, 'data-verdict': s.verdict, 'data-attempt': String(s.attempt ?? 0) },
        el('td', {}, s.name),
        el('td', { class: 'value' }, valueText(s)),
        el('td', { class: 'unit' }, s.unit || ''),
        el('td', { class: 'limits' }, describeLimit(s.limit ?? app.limits[s.id])),
        el('td', { class: 'verdict' }, s.verdict === 'not-run' ? '' : s.verdict),
        el('td', { class: 'note' }, s.note || ''),
        el('td', { class: 'action' }, busy ? '' : this.retryCell(node, s)),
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
            ...['Step', 'Value', 'Unit', 'Limits', 'Verdict', 'Note', 'Action'].map((h) =>
              el('th', { scope: 'col' }, h),
            ),
          ),
        ),
        el('tbody', {}, ...rows),
      ),
    );
    return card;
  }

  render() {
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
    root.replaceChildren(...this.app.nodes.map((n) => this.card(n)));
    if (keep?.sel) {
      const again = root.querySelector(`.node[data-address="${CSS.escape(keep.address)}"] ${keep.sel}`);
      if (again && !again.disabled) {
        again.focus();
        if (again.classList.contains('new-sn')) again.setSelectionRange(again.value.length, again.value.length);
      } else {
        $('#scan-serial').focus();
      }
    }
  }
}
