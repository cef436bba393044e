// The keys of a shift run from a scanner and the keyboard: F8 finalizes the current unit,
// F9 retries its first step that may be retried, Escape goes back to the scan field.
import { $ } from './dom.js';

// app gives { current, canFinalize(node), retryable(node), finalize(node), retry(node, id) }.
export function initKeys(app) {
  document.addEventListener('keydown', (e) => {
    if ($('#dialog').open) return;
    if (e.key === 'Escape') {
      $('#scan-serial').focus();
      return;
    }
    const node = app.current;
    if (!node) return;
    if (e.key === 'F8') {
      e.preventDefault();
      if (app.canFinalize(node)) app.finalize(node);
    } else if (e.key === 'F9') {
      e.preventDefault();
      const s = app.retryable(node);
      if (s && node.state !== 'running') app.retry(node, s.id);
    }
  });
}
