// Scan routing: a scanned text is a fixture's barcode (the next unit goes to that slot) or
// a unit's serial number, checked against the product's pattern before anything reaches a
// node, then put in its slot after asking when the unit passed before.
import { askPassedBefore, askPassedUnknown } from './dialogs.js';
import { $ } from './dom.js';
import { getJson, query } from './server.js';
import { slotForScan, slotOfFixture } from './slots.js';

// What became of the last scan or key; an error (the default) is shown in red, news in
// plain text.
export function scanMessage(text, kind = 'error') {
  $('#scan-message').textContent = text;
  $('#scan-message').dataset.kind = kind;
}

// Whether the serial number fits the product: the pattern of the limit set's serial number
// step, with its words. Gives the refusal, or ''.
export function serialFault(serial, limits) {
  if (!/^[\x21-\x7e]{1,64}$/.test(serial))
    return `Not a serial number: ${serial} (1 to 64 printable characters, no spaces).`;
  const rule = limits?.snRead;
  if (rule?.kind !== 'pattern') return '';
  let re;
  try {
    re = new RegExp(rule.pattern, 'u');
  } catch {
    return '';
  }
  return re.test(serial) ? '' : `Not a serial number of this product: ${serial} (${rule.text || 'the set pattern'}).`;
}

// { record } when the unit passed before, { record: null } when it did not, { unknown }
// when neither the station server nor this page's recent records can say.
async function passedBefore(serial, recent, station) {
  try {
    const r = await getJson(`api/records${query({ serial, verdict: 'PASS', limit: 1 })}`);
    return { record: r.total > 0 ? r.records[0] : null };
  } catch {
    return recent.passed(serial, station);
  }
}

// app gives { slots, selected, limits, recent, identity(), shiftSet(), select(slot), reserve(slot, serial),
// release(slot), start(slot, note) }.
export class Scanner {
  constructor(app) {
    this.app = app;
    this.fixture = null; // the slot whose fixture was scanned last, waiting for its unit
  }

  // The slot the next unit goes to, as the page shows it before anything is scanned.
  target() {
    return slotForScan(this.app.slots, { fixture: this.fixture, selected: this.app.selected });
  }

  async scan(text) {
    const { app } = this;
    const serial = text.trim();
    if (!app.shiftSet()) return scanMessage('Start the shift first: station, operator and work order.');
    if (serial === '') return scanMessage("Scan or type the unit's serial number.");
    // A slot's number alone selects it: a keyboard's way from the scan field.
    if (/^[1-9][0-9]?$/.test(serial) && Number(serial) <= app.slots.length) {
      app.select(app.slots[Number(serial) - 1]);
      return scanMessage(`${app.slots[Number(serial) - 1].name} selected.`, 'info');
    }
    const fixture = slotOfFixture(app.slots, serial);
    if (fixture) {
      this.fixture = fixture;
      app.select(fixture);
      return scanMessage(`Fixture of ${fixture.name}: scan the unit that goes in it.`, 'info');
    }
    const fault = serialFault(serial, app.limits);
    if (fault) return scanMessage(fault);
    const routed = this.target();
    if (routed.error) return scanMessage(routed.error);
    const slot = routed.slot;
    this.fixture = null;
    app.reserve(slot, serial);
    scanMessage(`Unit ${serial} in ${slot.name}.`, 'info');
    const earlier = await passedBefore(serial, app.recent, app.identity().station);
    let note = '';
    if (earlier.record && !(await askPassedBefore({ serial, earlier: earlier.record }))) {
      app.release(slot);
      scanMessage(`Unit ${serial} not tested again.`, 'info');
      return $('#scan-serial').focus();
    }
    if (earlier.unknown) {
      if (!(await askPassedUnknown({ serial }))) {
        app.release(slot);
        scanMessage(`Unit ${serial} not tested.`, 'info');
        return $('#scan-serial').focus();
      }
      note = 'the station server could not be reached to check for an earlier pass; the operator confirmed the test';
    }
    $('#scan-serial').focus();
    return app.start(slot, note);
  }
}
