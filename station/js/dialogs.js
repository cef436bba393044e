// The page's one modal dialog. Enter confirms the primary action from any field (a text
// area keeps Enter for new lines); Escape and Cancel close it; what was typed stays in
// place when the action refuses, with the reason shown.
import { $, el } from './dom.js';

// Shows the dialog; gives the value of the button pressed ('' for Escape). Each button is
// { value, label, class, primary }; onSubmit(value) may keep the dialog open by giving an
// error text.
export function dialog({ title, body = [], buttons, focus, onSubmit }) {
  const d = $('#dialog');
  $('#dialog-title').textContent = title;
  $('#dialog-body').replaceChildren(...body);
  $('#dialog-error').textContent = '';
  $('#dialog-buttons').replaceChildren(
    ...buttons.map((b) =>
      el(
        'button',
        {
          type: b.value === 'cancel' ? 'button' : 'submit',
          value: b.value,
          class: `${b.class ?? ''}${b.primary ? ' primary-action' : ''}`.trim(),
          'data-value': b.value,
        },
        b.label,
      ),
    ),
  );
  const primary = $('#dialog-buttons .primary-action', d) ?? $('#dialog-buttons button[type="submit"]', d);
  return new Promise((resolve) => {
    const form = $('#dialog-form');
    let busy = false;
    const submit = async (e) => {
      const value = e.submitter?.value ?? primary?.value ?? '';
      e.preventDefault();
      if (busy) return;
      if (onSubmit) {
        busy = true;
        const error = await onSubmit(value);
        busy = false;
        if (error) {
          $('#dialog-error').textContent = error;
          return;
        }
      }
      d.close(value);
    };
    // Enter in a field submits with the primary button, never with whichever comes first.
    const enter = (e) => {
      if (e.key !== 'Enter' || e.isComposing || e.target.tagName === 'TEXTAREA' || e.target.tagName === 'BUTTON')
        return;
      e.preventDefault();
      form.requestSubmit(primary ?? undefined);
    };
    const cancel = (e) => {
      if (e.target.closest?.('button[data-value="cancel"]')) d.close('cancel');
    };
    form.addEventListener('submit', submit);
    form.addEventListener('keydown', enter);
    form.addEventListener('click', cancel);
    const before = document.activeElement;
    d.addEventListener(
      'close',
      () => {
        // Focus given back to a field by the closing dialog takes no typing in Chromium until
        // the field is focused anew: a scanner's next serial number would be lost.
        if (before instanceof HTMLElement && before.isConnected) {
          before.blur();
          before.focus();
        }
        form.removeEventListener('submit', submit);
        form.removeEventListener('keydown', enter);
        form.removeEventListener('click', cancel);
        resolve(d.returnValue);
      },
      { once: true },
    );
    d.returnValue = '';
    d.showModal();
    (focus ? $(focus, d) : primary)?.focus();
  });
}

// Asks whether to end the test service on a unit that passed; true to go on.
export async function confirmFinalize({ serial, where }) {
  const answer = await dialog({
    title: `Finalize unit ${serial}?`,
    body: [el('p', {}, `This ends the test service on ${where}; the unit cannot be tested again until it restarts.`)],
    buttons: [
      { value: 'finalize', label: 'Finalize', class: 'danger', primary: true },
      { value: 'cancel', label: 'Cancel' },
    ],
  });
  return answer === 'finalize';
}

// A unit that did not pass is finalized only with a supervisor's login (their badge and PIN,
// checked by the station server) and a reason; send({ reason, supervisor: { name, pin } })
// gives an error text or null. True once the supervisor agreed.
export async function askOverride({ serial, failed, send }) {
  const reason = el('textarea', { id: 'override-reason', rows: '2' });
  const name = el('input', { id: 'override-supervisor', autocomplete: 'off', spellcheck: 'false' });
  const pin = el('input', { id: 'override-pin', type: 'password', autocomplete: 'off' });
  // A badge scanner types the name and Enter: Enter in the name goes on to the PIN.
  name.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    e.stopPropagation();
    if (name.value.trim() !== '') pin.focus();
  });
  const answer = await dialog({
    title: `Unit ${serial} did not pass: finalize refused`,
    body: [
      el('p', {}, failed.length ? `Failed: ${failed.join(', ')}.` : 'The unit has no passing result.'),
      el('p', {}, 'Only a supervisor may finalize it anyway: their badge and PIN, and a reason the record keeps.'),
      el('label', { class: 'field' }, 'Reason ', reason),
      el('label', { class: 'field' }, 'Supervisor badge ', name),
      el('label', { class: 'field' }, 'Supervisor PIN ', pin),
    ],
    buttons: [
      { value: 'cancel', label: 'Cancel' },
      { value: 'override', label: 'Override and finalize', class: 'danger', primary: true },
    ],
    focus: '#override-reason',
    onSubmit: async () => {
      if (reason.value.trim() === '') return 'Give the reason for finalizing a unit that did not pass.';
      if (name.value.trim() === '') return "Scan the supervisor's badge.";
      if (pin.value === '') return "The supervisor's PIN is required.";
      const error = await send({
        reason: reason.value.trim(),
        supervisor: { name: name.value.trim(), pin: pin.value },
      });
      // A refused PIN is typed again, never left in the field.
      if (error) pin.value = '';
      return error;
    },
  });
  return answer === 'override';
}

// The unit passed before: test it again? earlier is the record that says so.
export async function askPassedBefore({ serial, earlier }) {
  const answer = await dialog({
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
      { value: 'again', label: 'Test again', primary: true },
    ],
    focus: 'button[value="cancel"]',
  });
  return answer === 'again';
}

// The station server cannot say whether the unit passed before: test it only when the
// operator says so.
export async function askPassedUnknown({ serial }) {
  const answer = await dialog({
    title: `Did unit ${serial} pass before? Unknown`,
    body: [
      el(
        'p',
        {},
        'The station server cannot be reached, and this page has no record of the unit. Test it only if you know it has not passed; its record will say this check could not be made.',
      ),
    ],
    buttons: [
      { value: 'cancel', label: 'Cancel' },
      { value: 'test', label: 'Test it', primary: true },
    ],
    focus: 'button[value="cancel"]',
  });
  return answer === 'test';
}

// Sets a unit aside for rework; gives the reason, or null when cancelled.
export async function askSetAside({ serial, slot }) {
  const reason = el('input', { id: 'set-aside-reason', autocomplete: 'off' });
  const answer = await dialog({
    title: `Set unit ${serial} aside from ${slot}?`,
    body: [
      el('p', {}, 'Take the unit off the fixture for rework; the slot is then free for the next unit.'),
      el('label', { class: 'field' }, 'Reason ', reason),
    ],
    buttons: [
      { value: 'cancel', label: 'Cancel' },
      { value: 'aside', label: 'Set aside', primary: true },
    ],
    focus: '#set-aside-reason',
    onSubmit: async () => (reason.value.trim() === '' ? 'Say why the unit is set aside.' : null),
  });
  return answer === 'aside' ? reason.value.trim() : null;
}

// A unit cut off by a reload: its record is stored once the operator says so.
export async function confirmInterrupted({ serial, slot, done }) {
  const answer = await dialog({
    title: `Unit ${serial} in ${slot} was interrupted`,
    body: [
      el(
        'p',
        {},
        `Its sequence was cut off by a reload or a closed browser after ${done}. Its record is stored with verdict ERROR and the note "interrupted"; take the unit off for rework.`,
      ),
    ],
    buttons: [
      { value: 'cancel', label: 'Not now' },
      { value: 'store', label: 'Store as interrupted', primary: true },
    ],
  });
  return answer === 'store';
}
