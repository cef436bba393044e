// The slots of a station (fixture positions, each wired to a node) and the life of the unit
// in each: empty → scanned → running → verdict → handled (finalized, or set aside for rework
// with a reason) → empty. A slot whose verdict nobody handled is never given a new unit.
import { canRetry, newNode } from './sequence.js';
import { unitSerial } from './unitrecord.js';
import { unitVerdict } from './verdict.js';

export const SLOT_FIELD_WORDS = Object.freeze({
  name: 'slot name',
  address: 'node address',
  fixture: 'fixture barcode',
});

// What each phase is called on the tile.
export const PHASE_TEXT = Object.freeze({
  empty: 'Free',
  scanned: 'Starting',
  running: 'Running',
  verdict: 'Verdict',
  interrupted: 'Interrupted',
});

// The steps of the sequence proper: finalize is the operator's later act.
const SEQUENCE = (node) => node.steps.filter((s) => s.id !== 'finalize');

export function newSlot({ name, address, fixture = '' }, index) {
  return {
    index,
    name,
    address,
    fixture,
    phase: 'empty',
    node: newNode(address),
    recordId: null,
    recordNote: '',
    last: null, // the unit handled last: { serial, verdict, how }
  };
}

export function serialOf(slot) {
  return slot.phase === 'empty' ? '' : unitSerial(slot.node);
}

// PASS, FAIL or ERROR of the slot's unit once its sequence ended; null before.
export function slotVerdict(slot) {
  if (slot.phase === 'interrupted') return 'ERROR';
  if (slot.phase !== 'verdict') return null;
  return unitVerdict(SEQUENCE(slot.node));
}

export function failedSteps(slot) {
  return SEQUENCE(slot.node).filter((s) => s.verdict === 'fail' || s.verdict === 'error');
}

// The first failed step the operator may run again, if any.
export function retryable(slot, limits) {
  if (slot.phase !== 'verdict') return null;
  return failedSteps(slot).find((s) => canRetry(slot.node, s.id, limits)) ?? null;
}

// Steps done of the sequence, as "7/10".
export function progress(slot) {
  const steps = SEQUENCE(slot.node);
  const done = steps.filter((s) => s.verdict !== 'not-run' && s.verdict !== 'running').length;
  return `${done}/${steps.length}`;
}

// The slot a scanned fixture barcode names, if any.
export function slotOfFixture(slots, text) {
  return text === '' ? null : (slots.find((s) => s.fixture !== '' && s.fixture === text) ?? null);
}

function holds(slot) {
  const serial = serialOf(slot);
  if (slot.phase === 'running' || slot.phase === 'scanned')
    return `${slot.name} is still testing unit ${serial}: wait for its verdict.`;
  if (slot.phase === 'interrupted')
    return `${slot.name} holds unit ${serial}, cut off by a reload: press F8 to store it as interrupted.`;
  return `${slot.name} still holds unit ${serial} (${slotVerdict(slot)}): finalize it (F8) or set it aside (Escape) first.`;
}

// Where a scanned unit goes: the slot whose fixture was scanned just before, else the
// selected slot, else the lowest free one. Gives { slot } or { error } in plain words.
export function slotForScan(slots, { fixture = null, selected = null } = {}) {
  if (slots.length === 0)
    return { error: 'This station has no slots yet: an engineer sets them on the Settings page.' };
  if (fixture) return fixture.phase === 'empty' ? { slot: fixture } : { error: holds(fixture) };
  if (selected?.phase === 'empty') return { slot: selected };
  const free = slots.find((s) => s.phase === 'empty');
  if (free) return { slot: free };
  return { error: 'No free slot: every slot holds a unit. Finalize a unit (F8) or set one aside (Escape) first.' };
}

// What F8, F9 and Escape do on a slot: { act, step } when they can act, else { why } in
// plain words. F8 finalizes (a unit that did not pass needs a supervisor), F9 retries the
// first step that may be run again, Escape sets the unit aside for rework.
export function keyAction(slot, key, limits) {
  if (!slot) return { why: 'No slot is selected: press its number to select one.' };
  const serial = serialOf(slot);
  if (slot.phase === 'empty') return { why: `${slot.name} holds no unit.` };
  if (slot.phase === 'running' || slot.phase === 'scanned')
    return { why: `${slot.name} is still testing unit ${serial}: wait for its verdict.` };
  if (slot.phase === 'interrupted') {
    if (key === 'F8' || key === 'Escape') return { act: 'interrupted' };
    return { why: `${slot.name}: unit ${serial} was cut off; press F8 to store it as interrupted.` };
  }
  const v = slotVerdict(slot);
  if (key === 'F8') {
    if (slot.node.state === 'no-answer' || slot.node.state === 'service-ended' || slot.node.state === 'stopped')
      return {
        why: `${slot.name}: the node does not answer, so unit ${serial} cannot be finalized; set it aside (Escape).`,
      };
    return { act: v === 'PASS' ? 'finalize' : 'override' };
  }
  if (key === 'F9') {
    const step = retryable(slot, limits);
    if (step) return { act: 'retry', step };
    if (v === 'PASS') return { why: `${slot.name}: unit ${serial} passed; nothing to retry. Press F8 to finalize.` };
    return { why: `${slot.name}: no step of unit ${serial} may be retried (tries used up, or the node is gone).` };
  }
  if (key === 'Escape') return { act: 'set-aside' };
  return { why: '' };
}
