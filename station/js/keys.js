// The keys of a shift run from a scanner and the keyboard. A number selects that slot (from
// anywhere but a text field, where it is part of what is typed); F8, F9 and Escape act on
// the selected slot only: F8 finalizes, F9 retries, Escape sets the unit aside (from the
// scan field; elsewhere it first goes back to the scan field). A key that cannot act says
// why.
import { $ } from './dom.js';
import { keyAction } from './slots.js';

function typing(target) {
  return (
    target?.tagName === 'TEXTAREA' ||
    target?.tagName === 'SELECT' ||
    (target?.tagName === 'INPUT' && target.type !== 'button')
  );
}

// app gives { slots, selected, limits, select(slot), act(slot, action), tell(text) }.
export function initKeys(app) {
  document.addEventListener('keydown', (e) => {
    if ($('#dialog').open || e.altKey || e.ctrlKey || e.metaKey) return;
    if (/^[1-9]$/.test(e.key) && !typing(e.target)) {
      const slot = app.slots[Number(e.key) - 1];
      e.preventDefault();
      if (!slot) return app.tell(`There is no slot ${e.key}: this station has ${app.slots.length}.`);
      app.select(slot);
      return $('#scan-serial').focus();
    }
    if (e.key !== 'F8' && e.key !== 'F9' && e.key !== 'Escape') return undefined;
    e.preventDefault();
    if (e.key === 'Escape' && document.activeElement !== $('#scan-serial')) return $('#scan-serial').focus();
    const action = keyAction(app.selected, e.key, app.limits);
    if (action.why) return app.tell(action.why);
    return app.act(app.selected, action);
  });
}
