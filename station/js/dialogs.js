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
    d.addEventListener(
      'close',
      () => {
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

// A unit that did not pass is finalized only with a supervisor's passphrase and a reason;
// send({ reason, passphrase }) gives an error text or null. True once the supervisor agreed.
export async function askOverride({ serial, failed, send }) {
  const reason = el('textarea', { id: 'override-reason', rows: '2' });
  const pass = el('input', { id: 'override-passphrase', type: 'password', autocomplete: 'off' });
  const answer = await dialog({
    title: `Unit ${serial} did not pass: finalize refused`,
    body: [
      el('p', {}, failed.length ? `Failed: ${failed.join(', ')}.` : 'The unit has no passing result.'),
      el('p', {}, 'Only a supervisor may finalize it anyway, with a reason the record keeps.'),
      el('label', { class: 'field' }, 'Reason ', reason),
      el('label', { class: 'field' }, 'Supervisor passphrase ', pass),
    ],
    buttons: [
      { value: 'cancel', label: 'Cancel' },
      { value: 'override', label: 'Override and finalize', class: 'danger', primary: true },
    ],
    focus: '#override-reason',
    onSubmit: async () => {
      if (reason.value.trim() === '') return 'Give the reason for finalizing a unit that did not pass.';
      if (pass.value === '') return 'The supervisor passphrase is required.';
      return send({ reason: reason.value.trim(), passphrase: pass.value });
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
