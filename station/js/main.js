// The run screen: wires the shift, the slots and their units, scanning, the dialogs, the
// limit set in force, the outbox line, the counters and the keys. Each has its own module;
// this one only holds them together.
import { askOverride, askSetAside, confirmFinalize, confirmInterrupted } from './dialogs.js';
import { $, announce, download, stamp } from './dom.js';
import { initKeys } from './keys.js';
import { LimitsEditor } from './limits-editor.js';
import { ensureSession, onSession, session } from './login.js';
import { openLive, restore } from './live.js';
import { openOutbox } from './outbox-status.js';
import { Recent } from './recent.js';
import { buildRecord, toJson, toJUnit } from './record.js';
import { runSettings } from './run-settings.js';
import { Scanner, scanMessage } from './scan.js';
import { getJson, query, sendJson, ServerError } from './server.js';
import { identity, initShift, shiftSet } from './shift.js';
import { SlotView, verdictAnnouncement } from './slot-view.js';
import { failedSteps, newSlot, progress, serialOf } from './slots.js';
import { newRecordId } from './unitrecord.js';
import { Units } from './units.js';
import { PAGE_VERSION, versionNotice } from './version.js';

const SHIFT_STARTED_KEY = 'kelpo-station-shift-started';

let outbox = null;
let outboxReady = null;
const liveReady = openLive();
let live = null;

const app = {
  slots: [],
  selected: null,
  recent: new Recent(),
  limitsLoaded: null,
  now: () => Date.now(),
  get limits() {
    return limitsEditor.limits;
  },
  get limitSet() {
    return limitsEditor.set;
  },
  identity,
  user: () => session()?.user ?? '',
  shiftSet,
  outbox: () => outboxReady,
  outboxEntry: (id) => outbox?.get(id),
  ctx: (slot) => {
    const run = runSettings();
    return {
      fetch: (...a) => fetch(...a),
      limits: app.limits,
      bleAddress: run.bleAddress,
      timeoutMs: run.timeoutMs,
      onUpdate: () => {
        view.update(slot);
        keep(slot);
      },
    };
  },
  changed(slot) {
    view.update(slot);
    keep(slot);
    showTarget();
  },
  ended(slot) {
    app.changed(slot);
    announce(verdictAnnouncement(slot, app.limits));
  },
  remember(record) {
    app.recent.add(record);
    showCounters();
  },
  select(slot) {
    const before = app.selected;
    app.selected = slot;
    if (before && before !== slot) view.update(before);
    view.update(slot);
    showTarget();
  },
  tell(text) {
    scanMessage(text);
    announce(text);
  },
  reserve(slot, serial) {
    app.select(slot);
    return units.reserve(slot, serial);
  },
  release: (slot) => units.release(slot),
  start: (slot, note) => units.run(slot, note),
  retry(slot, id) {
    app.select(slot);
    return units.retry(slot, id);
  },
  act: (slot, action) => act(slot, action),
};
const limitsEditor = new LimitsEditor({ onChange: () => app.slots.forEach((s) => view.update(s)) });
const units = new Units(app);
const view = new SlotView(app, $('#slots'));
const scanner = new Scanner(app);

// Keeps the slot's live state in IndexedDB, for a reload or a crash.
function keep(slot) {
  live?.save(identity().station, slot);
}

// The selected slot's banner and where the next scan goes, shown before anything is scanned.
function showTarget() {
  view.banner();
  const t = scanner.target();
  $('#scan-target').textContent = t.error ? t.error : `Next unit goes to ${t.slot.name}.`;
  $('#scan-target').dataset.kind = t.error ? 'error' : 'info';
  $('#scan-target').dataset.slot = t.slot?.name ?? '';
}

function showCounters() {
  const id = identity();
  const since = localStorage.getItem(SHIFT_STARTED_KEY) ?? '';
  const c = app.recent.counts(since, id.station);
  $('#count-tested').textContent = String(c.tested);
  $('#count-passed').textContent = String(c.passed);
  $('#count-failed').textContent = String(c.failed);
  $('#count-yield').textContent = c.firstPassYield === null ? '—' : `${Math.round(c.firstPassYield * 100)} %`;
}

async function finalizeUnit(slot) {
  const serial = serialOf(slot);
  if (!(await confirmFinalize({ serial, where: slot.name }))) return;
  if (await units.finalize(slot)) announce(`${slot.name}: unit ${serial} finalized. Scan the next unit.`);
  else app.tell(`${slot.name}: finalize of unit ${serial} did not end the service.`);
}

async function overrideUnit(slot) {
  const serial = serialOf(slot);
  const agreed = await askOverride({
    serial,
    failed: failedSteps(slot).map((s) => s.name),
    send: async ({ reason, supervisor }) => {
      const entry = slot.recordId ? outbox?.get(slot.recordId) : null;
      if (!entry || entry.state !== 'saved')
        return "The unit's record is not saved on the station server yet; try again once it is.";
      try {
        const r = await sendJson('POST', 'api/finalize-overrides', { record_id: slot.recordId, reason, supervisor });
        if (r.status === 201) return null;
        return r.body?.error ?? `The station server answered ${r.status}.`;
      } catch (err) {
        return err instanceof ServerError ? 'The station server cannot be reached; try again.' : String(err);
      }
    },
  });
  if (!agreed) return;
  if (await units.finalize(slot)) announce(`${slot.name}: unit ${serial} finalized. Scan the next unit.`);
  else app.tell(`${slot.name}: finalize of unit ${serial} did not end the service.`);
}

async function setAside(slot) {
  const serial = serialOf(slot);
  const reason = await askSetAside({ serial, slot: slot.name });
  if (reason === null) return;
  await units.setAside(slot, reason);
  announce(`${slot.name}: unit ${serial} set aside. The slot is free.`);
}

async function storeInterrupted(slot) {
  const serial = serialOf(slot);
  if (!(await confirmInterrupted({ serial, slot: slot.name, done: `${progress(slot)} steps` }))) return;
  await units.storeInterrupted(slot);
  announce(`${slot.name}: unit ${serial} stored as interrupted. The slot is free.`);
}

async function act(slot, action) {
  if (action.act === 'interrupted') await storeInterrupted(slot);
  else if (action.act === 'finalize') await finalizeUnit(slot);
  else if (action.act === 'override') await overrideUnit(slot);
  else if (action.act === 'retry') await units.retry(slot, action.step.id);
  else if (action.act === 'set-aside') await setAside(slot);
  $('#scan-serial').focus();
}

// The slots of this station, as the station server keeps them.
async function loadSlots() {
  const station = identity().station;
  $('#no-slots').hidden = true;
  if (station === '') {
    app.slots = [];
  } else {
    try {
      const r = await getJson(`api/slots${query({ station })}`);
      live = await liveReady;
      const kept = await live.load(station);
      app.slots = r.slots.map((s, i) => restore(newSlot(s, i), kept.get(s.name)));
      for (const slot of app.slots) {
        if (slot.phase !== 'interrupted') continue;
        // The id its record will have, kept before anything is sent: stored once however
        // often the page is reloaded.
        slot.interruptedId ??= newRecordId();
        keep(slot);
      }
      if (app.slots.length === 0) {
        $('#no-slots').hidden = false;
        $('#no-slots').textContent = `Station ${station} has no slots yet: an engineer sets them on the Settings page.`;
      }
    } catch {
      app.slots = [];
      $('#no-slots').hidden = false;
      $('#no-slots').textContent = 'The station server cannot be reached: the slots of this station cannot be read.';
    }
  }
  app.selected = app.slots.find((s) => s.phase === 'interrupted') ?? app.slots[0] ?? null;
  view.build();
  showTarget();
  showCounters();
}

function record() {
  const run = runSettings();
  return buildRecord(
    app.slots.map((s) => s.node),
    {
      limits: app.limits,
      bleAddress: run.bleAddress,
      station: { page: location.origin + location.pathname, userAgent: navigator.userAgent },
    },
  );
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

async function init() {
  checkVersion();
  await ensureSession();
  initShift({
    onChange: () => {
      localStorage.setItem(SHIFT_STARTED_KEY, new Date().toISOString());
      loadSlots();
    },
  });
  // Records carry the logged-in user: the operator field shows them and is not typed.
  onSession((s) => {
    // Records that waited for a login go at once.
    if (s) outbox?.kick();
    const field = $('#operator');
    field.readOnly = Boolean(s);
    if (s && field.value !== s.user) {
      field.value = s.user;
      field.dispatchEvent(new Event('change'));
    }
  });
  outboxReady = openOutbox({
    onChange: () =>
      app.slots.forEach((s) => {
        view.update(s);
        if (s.recordId) keep(s);
      }),
  }).then((o) => (outbox = o));
  $('#scan-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('#scan-serial').value;
    $('#scan-serial').value = '';
    scanner.scan(text);
  });
  $('#export-json').addEventListener('click', () =>
    download(`kelpo-run-${stamp()}.json`, 'application/json', toJson(record())),
  );
  $('#export-junit').addEventListener('click', () =>
    download(`kelpo-run-${stamp()}.xml`, 'application/xml', toJUnit(record())),
  );
  initKeys(app);
  // Leaving while a unit runs or a verdict waits: the browser asks first.
  window.addEventListener('beforeunload', (e) => {
    if (!app.slots.some((s) => s.phase !== 'empty')) return;
    e.preventDefault();
    e.returnValue = '';
  });
  app.limitsLoaded = limitsEditor.init();
  loadSlots();
  // The elapsed time of the units that run.
  setInterval(() => {
    for (const s of app.slots) if (s.phase === 'running' || s.phase === 'scanned') view.tick(s);
  }, 1000);
  (shiftSet() ? $('#scan-serial') : $('#station-name')).focus();
}

init();
