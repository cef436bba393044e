// The station page: wires the shift, scanning, the nodes and their units, the dialogs, the
// limit set in force, the outbox line and the keys. Each has its own module; this one only
// holds them together.
import { normalizeAddress } from './api.js';
import { askOverride, confirmFinalize } from './dialogs.js';
import { $, announce, download, stamp } from './dom.js';
import { LimitsEditor } from './limits-editor.js';
import { openOutbox } from './outbox-status.js';
import { buildRecord, toJson, toJUnit } from './record.js';
import { scan } from './scan.js';
import { newNode } from './sequence.js';
import { sendJson, ServerError, getJson } from './server.js';
import { identity, initShift, shiftSet } from './shift.js';
import { initKeys } from './keys.js';
import { SlotView, verdictAnnouncement } from './slot-view.js';
import { unitSerial } from './unitrecord.js';
import { failedSteps, retryable, Units, unitVerdict } from './units.js';
import { PAGE_VERSION, versionNotice } from './version.js';

const NODES_KEY = 'kelpo-station-nodes';

const limitsEditor = new LimitsEditor({ onChange: () => view.render() });
let outboxReady = null;
let outbox = null;

const app = {
  nodes: [],
  current: null, // the node of the unit scanned or touched last: what F8 and F9 act on
  get limits() {
    return limitsEditor.limits;
  },
  get limitSet() {
    return limitsEditor.set;
  },
  limitsLoaded: null,
  identity,
  shiftSet,
  outbox: () => outboxReady,
  outboxEntry: (id) => outbox?.get(id),
  ctx: () => ({
    fetch: (...a) => fetch(...a),
    limits: app.limits,
    bleAddress: $('#ble-address').value.trim(),
    timeoutMs: Math.max(100, Number($('#timeout').value) || 5000),
    onUpdate: () => view.render(),
  }),
  changed: () => view.render(),
  ended: (node) => announce(verdictAnnouncement(node, app.limits)),
  select(node) {
    app.current = node;
  },
  run: (node) => units.run(node),
  retry(node, id) {
    app.current = node;
    return units.retry(node, id);
  },
  retryable: (node) => retryable(node, app.limits),
  canFinalize: (node) => !['running', 'finalized', 'service-ended', 'no-answer', 'idle'].includes(node.state),
  finalize: (node) => finalizeUnit(node),
  remove(node) {
    app.nodes.splice(app.nodes.indexOf(node), 1);
    if (app.current === node) app.current = null;
    saveNodes();
    view.render();
    renderScanNodes();
  },
  start(node, serial) {
    node.newSn = serial;
    app.current = node;
    return units.run(node);
  },
};
const units = new Units(app);
const view = new SlotView(app);

function saveNodes() {
  localStorage.setItem(NODES_KEY, JSON.stringify(app.nodes.map((n) => n.address)));
}

// Adds a node by any spelling of its address; gives the error text, or '' when added.
function addNode(text) {
  const n = normalizeAddress(text);
  if (n.error) return n.error;
  if (app.nodes.some((x) => x.address === n.address)) return `${n.address} is already on the page`;
  app.nodes.push(newNode(n.address));
  saveNodes();
  view.render();
  renderScanNodes();
  return '';
}

function renderScanNodes() {
  const select = $('#scan-node');
  const chosen = select.value;
  const options = [['', 'next free node'], ...app.nodes.map((n) => [n.address, n.address])];
  select.replaceChildren(
    ...options.map(([value, text]) => {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = text;
      return o;
    }),
  );
  select.value = app.nodes.some((n) => n.address === chosen) ? chosen : '';
}

async function finalizeUnit(node) {
  const serial = unitSerial(node) || node.address;
  if (unitVerdict(node) === 'PASS') {
    if (!(await confirmFinalize({ serial, where: node.address }))) return;
  } else {
    const agreed = await askOverride({
      serial,
      failed: failedSteps(node).map((s) => s.name),
      send: async ({ reason, passphrase }) => {
        const entry = node.recordId ? outbox?.get(node.recordId) : null;
        if (!entry || entry.state !== 'saved')
          return "The unit's record is not saved on the station server yet; try again once it is.";
        try {
          const r = await sendJson('POST', 'api/finalize-overrides', { record_id: node.recordId, reason, passphrase });
          if (r.status === 201) {
            node.override = r.body;
            return null;
          }
          return r.body?.error ?? `the station server answered ${r.status}`;
        } catch (err) {
          return err instanceof ServerError ? 'The station server cannot be reached; try again.' : String(err);
        }
      },
    });
    if (!agreed) return;
  }
  await units.finalize(node);
  announce(
    node.state === 'finalized'
      ? `Unit ${serial} finalized. Scan the next unit.`
      : `Finalize of unit ${serial} did not end the service.`,
  );
  $('#scan-serial').focus();
}

function record() {
  return buildRecord(app.nodes, {
    limits: app.limits,
    bleAddress: $('#ble-address').value.trim(),
    station: { page: location.origin + location.pathname, userAgent: navigator.userAgent },
  });
}

// The page and the server come from one package; an older page kept by the browser says so.
async function checkVersion() {
  try {
    const health = await getJson('api/health');
    const text = versionNotice(PAGE_VERSION, health.version);
    $('#version-notice').textContent = text;
    $('#version-notice').hidden = text === '';
  } catch {
    // No server: the outbox line says so already.
  }
}

function init() {
  checkVersion();
  initShift();
  outboxReady = openOutbox({ onChange: () => view.render() }).then((o) => (outbox = o));
  const fromQuery = new URLSearchParams(location.search).get('nodes');
  let saved = [];
  try {
    saved = JSON.parse(localStorage.getItem(NODES_KEY) ?? '[]');
  } catch {
    saved = [];
  }
  const refused = [];
  for (const a of fromQuery !== null ? fromQuery.split(',') : saved) {
    if (String(a).trim() === '') continue;
    const error = addNode(a);
    if (error && !/already on the page/.test(error)) refused.push(error);
  }
  $('#node-address-error').textContent = refused.join('; ');
  $('#add-node').addEventListener('submit', (e) => {
    e.preventDefault();
    const error = addNode($('#node-address').value);
    $('#node-address-error').textContent = error;
    $('#node-address').setAttribute('aria-invalid', error ? 'true' : 'false');
    if (!error) $('#node-address').value = '';
  });
  $('#scan-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('#scan-serial').value;
    $('#scan-serial').value = '';
    scan(app, text);
  });
  $('#run-all').addEventListener('click', async () => {
    $('#run-all').disabled = true;
    try {
      await Promise.all(app.nodes.map((n) => units.run(n)));
    } finally {
      $('#run-all').disabled = false;
    }
  });
  $('#export-json').addEventListener('click', () =>
    download(`kelpo-run-${stamp()}.json`, 'application/json', toJson(record())),
  );
  $('#export-junit').addEventListener('click', () =>
    download(`kelpo-run-${stamp()}.xml`, 'application/xml', toJUnit(record())),
  );
  initKeys(app);
  app.limitsLoaded = limitsEditor.init();
  view.render();
  (shiftSet() ? $('#scan-serial') : $('#station-name')).focus();
}

init();
