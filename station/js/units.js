// The unit in each slot: run its sequence, retry a step, finalize it or set it aside, and
// send its record to the station server the moment its sequence ends.
import { markInterrupted } from './live.js';
import { finalizeNode, newNode, retryStep, runSequence, STOPPED_NOTE } from './sequence.js';
import { serialOf, slotVerdict } from './slots.js';
import { buildUnitRecord, newRecordId } from './unitrecord.js';

// app gives { limits, limitSet, limitsLoaded, identity(), user(), outbox(), ctx(slot),
// changed(slot), ended(slot), remember(record) }.
export class Units {
  constructor(app) {
    this.app = app;
  }

  // The unit's record goes to the station server the moment its sequence ends, and again
  // (a new record holding every attempt) after a retry. extra: fields the record adds
  // (a note).
  async saveRecord(slot, extra = {}) {
    const { app } = this;
    // A unit whose node went silent is ERROR; its record says why in words.
    const note = [slot.note, slot.node.state === 'stopped' ? STOPPED_NOTE : ''].filter(Boolean).join('; ');
    const rec = {
      ...buildUnitRecord(slot.node, {
        id: newRecordId(),
        ...app.identity(),
        limits: app.limits,
        limitSet: app.limitSet,
      }),
      ...(note ? { note } : {}),
      ...extra,
    };
    if (rec.serial === '') {
      slot.recordNote = 'no serial number was read or typed';
      app.changed(slot);
      return null;
    }
    slot.recordId = rec.id;
    app.remember(rec);
    app.changed(slot);
    const outbox = await app.outbox();
    await outbox.add(rec);
    return rec;
  }

  // Holds the slot for a scanned unit while the page checks it, so that no other scan takes
  // it; the tile shows the unit at once, before anything reaches the node.
  reserve(slot, serial) {
    if (slot.phase !== 'empty') return false;
    Object.assign(slot, {
      phase: 'scanned',
      node: newNode(slot.address, serial),
      recordId: null,
      recordNote: '',
      note: '',
    });
    this.app.changed(slot);
    return true;
  }

  // Gives a reserved slot back: the unit was not tested after all.
  release(slot) {
    if (slot.phase !== 'scanned') return;
    Object.assign(slot, { phase: 'empty', node: newNode(slot.address) });
    this.app.changed(slot);
  }

  // Runs the sequence of the unit reserved in the slot; note goes into its record.
  async run(slot, note = '') {
    if (slot.phase !== 'scanned') return;
    slot.note = note;
    await this.app.limitsLoaded; // a unit runs with the set the server gives, never the fallback by a race
    slot.phase = 'running';
    await runSequence(slot.node, this.app.ctx(slot));
    slot.phase = 'verdict';
    this.app.ended(slot);
    await this.saveRecord(slot);
  }

  async retry(slot, id) {
    slot.phase = 'running';
    const ran = await retryStep(slot.node, id, this.app.ctx(slot));
    slot.phase = 'verdict';
    if (!ran) return this.app.changed(slot);
    this.app.ended(slot);
    await this.saveRecord(slot);
  }

  // What was done with the unit goes to the station server's audit trail through the outbox
  // (kept through a server away or a login ended), under the user logged in now: the server
  // stores it only from that user's session.
  async report(slot, path, fields) {
    // Taken now, before the slot is freed.
    const body = {
      id: newRecordId(),
      record_id: slot.recordId ?? null,
      serial: serialOf(slot),
      user: this.app.user(),
      done_at: new Date().toISOString(),
      ...fields,
    };
    const outbox = await this.app.outbox();
    await outbox.add(body, { url: path });
  }

  // Ends the service on the node, and reports what the node did; the slot is free once the
  // service has ended.
  async finalize(slot) {
    await finalizeNode(slot.node, this.app.ctx(slot));
    const s = slot.node.steps.find((x) => x.id === 'finalize');
    await this.report(slot, 'api/finalize-results', {
      verdict: s.verdict === 'pass' ? 'pass' : s.verdict === 'fail' ? 'fail' : 'error',
      note: (s.note ?? '').slice(0, 300),
      http_status: s.http?.status ?? null,
      body: (s.http?.body ?? '').slice(0, 1024),
    });
    if (slot.node.state !== 'finalized') return false;
    this.handled(slot, 'finalized');
    return true;
  }

  // A unit cut off by a reload: its record (the steps done, the note "interrupted") is
  // stored under the id kept with the slot, so that a second reload stores it only once;
  // the slot is then free.
  async storeInterrupted(slot) {
    markInterrupted(slot.node);
    slot.phase = 'verdict';
    const rec = await this.saveRecord(slot, { id: slot.interruptedId, note: 'interrupted' });
    this.handled(slot, rec ? 'interrupted, record stored' : 'interrupted');
  }

  // The unit was taken off for rework, saying why; reported as a finalize is.
  async setAside(slot, reason) {
    const { station } = this.app.identity();
    const report = this.report(slot, 'api/set-asides', { reason, station, slot: slot.name });
    this.handled(slot, `set aside: ${reason}`);
    await report;
  }

  // The slot is free again; the tile keeps the unit handled last (its steps and record)
  // until the next unit comes.
  handled(slot, how) {
    slot.last = { serial: slot.node.newSn, verdict: slotVerdict(slot), how };
    slot.phase = 'empty';
    slot.note = '';
    this.app.changed(slot);
  }
}
