// The units on the nodes: run a unit's sequence, retry a step, finalize, and send the
// unit's record to the station server the moment its sequence ends.
import { finalizeNode, maxAttempts, canRetry, retryStep, runSequence, STEPS } from './sequence.js';
import { buildUnitRecord, newRecordId } from './unitrecord.js';
import { unitVerdict as verdictOf } from './verdict.js';

// The steps of the sequence proper: finalize is the operator's later act.
export const SEQUENCE_STEPS = STEPS.filter((s) => s.id !== 'finalize').map((s) => s.id);

// PASS, FAIL or ERROR of the unit on this node, or null while it runs or none was run.
export function unitVerdict(node) {
  if (node.state === 'idle' || node.state === 'running') return null;
  return verdictOf(node.steps.filter((s) => SEQUENCE_STEPS.includes(s.id)));
}

export function failedSteps(node) {
  return node.steps.filter((s) => SEQUENCE_STEPS.includes(s.id) && (s.verdict === 'fail' || s.verdict === 'error'));
}

// The first failed step the operator may run again, if any.
export function retryable(node, limits) {
  return failedSteps(node).find((s) => canRetry(node, s.id, limits)) ?? null;
}

export { canRetry, maxAttempts };

// The units of one page. app gives { limits, limitSet, identity(), outbox(), ctx(node) }.
export class Units {
  constructor(app) {
    this.app = app;
  }

  // The unit's record goes to the station server the moment its sequence ends, and again
  // (a new record holding every attempt) after a retry.
  async saveRecord(node) {
    const { app } = this;
    const rec = buildUnitRecord(node, {
      id: newRecordId(),
      ...app.identity(),
      limits: app.limits,
      limitSet: app.limitSet,
    });
    if (rec.serial === '') {
      node.recordNote = 'no serial number was read or typed';
      app.changed(node);
      return;
    }
    node.recordId = rec.id;
    const outbox = await app.outbox();
    await outbox.add(rec);
  }

  async run(node) {
    if (node.state === 'running') return; // one sequence per node at a time
    await this.app.limitsLoaded; // a unit runs with the set the server gives, never the fallback by a race
    node.recordId = null;
    node.recordNote = '';
    node.override = null;
    await runSequence(node, this.app.ctx(node));
    this.app.ended(node);
    await this.saveRecord(node);
  }

  async retry(node, id) {
    if (!(await retryStep(node, id, this.app.ctx(node)))) return;
    this.app.ended(node);
    await this.saveRecord(node);
  }

  finalize(node) {
    return finalizeNode(node, this.app.ctx(node));
  }
}
