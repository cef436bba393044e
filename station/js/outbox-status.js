// The line over the slots that says how many records wait for the station server, and the
// buttons that send them now or export the refused ones.
import { $, download, stamp } from './dom.js';
import { memoryStore, openIdbStore, Outbox } from './outbox.js';
import { toJson } from './record.js';
import { sessionEnded, withCsrf } from './login.js';

function render(outbox) {
  const c = outbox.counts();
  const waiting = c.pending + c.sending;
  const box = $('#outbox-status');
  box.dataset.pending = String(waiting);
  box.dataset.refused = String(c.refused);
  box.dataset.sending = String(c.sending);
  const records = waiting - c.reportsWaiting;
  // The records waiting, and apart from them the finalize and set-aside reports.
  const p = $('#pending-count');
  p.dataset.count = String(records);
  p.dataset.reports = String(c.reportsWaiting);
  const parts = [];
  if (records > 0) parts.push(`${records} record${records === 1 ? '' : 's'}`);
  if (c.reportsWaiting > 0)
    parts.push(`${c.reportsWaiting} finalize or set-aside report${c.reportsWaiting === 1 ? '' : 's'}`);
  let text = waiting === 0 ? 'No records waiting' : `${parts.join(' and ')} waiting to be sent`;
  if (waiting > 0 && outbox.lastError) text += ` (${outbox.lastError})`;
  if (c.pending > 0 && outbox.nextAt !== null) {
    box.dataset.nextTry = new Date(outbox.nextAt).toISOString();
    text += `, next try at ${new Date(outbox.nextAt).toLocaleTimeString()}`;
  } else {
    delete box.dataset.nextTry;
  }
  if (!outbox.store.persistent) text += ' (kept in this page only: the browser gives no IndexedDB)';
  if (p.textContent !== text) p.textContent = text;
  $('#send-now').hidden = c.pending === 0;
  const r = $('#refused-count');
  r.dataset.count = String(c.refused);
  r.textContent = `${c.refused} refused`;
  r.hidden = $('#export-refused').hidden = c.refused === 0;
}

// Opens the outbox on IndexedDB (in memory when the browser gives none) and wires its line;
// onChange runs after each change of a record's state. Gives the outbox once loaded.
export async function openOutbox({ onChange = () => {} } = {}) {
  let store;
  try {
    store = await openIdbStore(indexedDB);
  } catch {
    store = memoryStore();
  }
  const outbox = new Outbox({
    store,
    fetch: (url, init) =>
      fetch(url, withCsrf(init)).then((res) => {
        // The session has ended (a restart of the server, idle, logged out): log in again;
        // the record waits meanwhile.
        if (res.status === 401) sessionEnded();
        return res;
      }),
    onChange: () => {
      render(outbox);
      onChange();
    },
  });
  // Back online, or the operator back at the page: try at once instead of waiting.
  window.addEventListener('online', () => outbox.kick());
  window.addEventListener('focus', () => outbox.kick());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') outbox.kick();
  });
  $('#send-now').addEventListener('click', () => outbox.kick());
  $('#export-refused').addEventListener('click', () =>
    download(
      `kelpo-refused-${stamp()}.json`,
      'application/json',
      toJson(
        outbox
          .refused()
          .map((e) => ({ id: e.id, serial: e.serial, status: e.status, error: e.error, record: e.record })),
      ),
    ),
  );
  await outbox.load();
  return outbox;
}
