// The run screen's own cost, measured in Debian's chromium against scripted healthy nodes on
// 127.0.0.1 (bench/bench.py --only runscreen runs it): the time from a scan's Enter to the
// painted verdict minus the node's own answer times, with one slot and with eight run at
// once, and keystroke to paint while eight units run. Prints one JSON line of figures.
//   usage: node tools/station-tests/lib/runscreen-bench.mjs [--units N] [--rounds N]
import { launchBrowser, startGoodNode, startStation } from './harness.mjs';
import { openRunScreen } from './page.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const UNITS = arg('--units', 15);
const ROUNDS = arg('--rounds', 3);
// Each answer of a node takes this long, as a node's own work: a unit takes about 0.4 s, so
// keystrokes land while units run. It is subtracted, being the node's time.
const NODE_MS = 40;
const PATHS = ['/_ping', '/sn', '/fw', '/test/wifi', '/configurations/connectivity', '/test/ble', '/test/temp'];

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : null;
};
const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)] : null;
};

// In the page: the time of each scan's Enter (the event's own time stamp), the time each
// slot's verdict reaches a frame, and keystroke-to-frame delays while a unit runs.
function instrument() {
  const b = (window.__bench = { enter: [], painted: {}, keys: [] });
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.target.id !== 'scan-serial') return;
      if (e.key === 'Enter') b.enter.push(e.timeStamp);
      else if (document.querySelector('#slots .slot[data-phase="running"]')) {
        const t = e.timeStamp;
        requestAnimationFrame(() => b.keys.push(performance.now() - t));
      }
    },
    true,
  );
  new MutationObserver((changes) => {
    for (const c of changes) {
      const v = c.target.dataset?.unitVerdict;
      if (!v || c.target.dataset.phase !== 'verdict') continue;
      const slot = c.target.dataset.slot;
      requestAnimationFrame(() => {
        b.painted[slot] ??= performance.now();
      });
    }
  }).observe(document.querySelector('#slots'), {
    attributes: true,
    subtree: true,
    attributeFilter: ['data-unit-verdict', 'data-phase'],
  });
}

// The node's own time in a record: each step's start to end.
const nodeTime = (record) =>
  record.steps.reduce(
    (t, s) => t + (s.ended_at && s.started_at ? Date.parse(s.ended_at) - Date.parse(s.started_at) : 0),
    0,
  );

async function setAsideAll(page, count) {
  for (let n = 1; n <= count; n++) {
    await page.fill('#scan-serial', String(n));
    await page.press('#scan-serial', 'Enter');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#dialog[open] #set-aside-reason:focus');
    await page.keyboard.type('bench');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`#slots .slot:nth-child(${n})[data-phase="empty"]`);
  }
}

// Scans the serials at once (one into each slot) and waits for every verdict; the overhead of
// each unit in ms, and the keystroke delays typed meanwhile.
async function round(page, serials, records, { typeWhileRunning = false } = {}) {
  await page.evaluate(() => {
    window.__bench.enter = [];
    window.__bench.painted = {};
    window.__bench.keys = [];
  });
  for (const s of serials) {
    await page.fill('#scan-serial', s);
    await page.press('#scan-serial', 'Enter');
  }
  if (typeWhileRunning) await page.keyboard.type('KTV6-TYPING-WHILE-RUNNING', { delay: 20 });
  await page.waitForFunction((n) => Object.keys(window.__bench.painted).length === n, serials.length, {
    timeout: 60000,
  });
  await page.waitForFunction(
    (n) => document.querySelectorAll('#slots .record-status[data-record]').length >= n,
    serials.length,
  );
  if (typeWhileRunning) await page.fill('#scan-serial', '');
  const b = await page.evaluate(() => window.__bench);
  const overhead = serials.map((serial, i) => {
    const slot = `Slot ${i + 1}`;
    const rec = records.get(serial);
    if (!rec) throw new Error(`no record of ${serial}`);
    return b.painted[slot] - b.enter[i] - nodeTime(rec);
  });
  return { overhead, keys: b.keys };
}

const station = await startStation();
const browser = await launchBrowser();
const nodes = await Promise.all(
  Array.from({ length: 8 }, () => startGoodNode({ delayMs: Object.fromEntries(PATHS.map((p) => [p, NODE_MS])) })),
);
const records = new Map();
const out = {};
try {
  const page = await browser.context.newPage();
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/records')) {
      const rec = JSON.parse(r.postData());
      records.set(rec.serial, rec);
    }
  });
  await page.setViewportSize({ width: 1366, height: 768 });

  // One slot: units one after the other.
  await openRunScreen(page, station, [nodes[0].address], { name: 'bench one slot' });
  await page.evaluate(instrument);
  const one = [];
  for (let u = 0; u < UNITS; u++) {
    const r = await round(page, [`KTV6-1${String(u).padStart(4, '0')}`], records);
    one.push(...r.overhead);
    await setAsideAll(page, 1);
  }
  out.one = { median: median(one), units: one.length };

  // Eight slots at once, with keystrokes typed into the scan field while they run.
  await openRunScreen(
    page,
    station,
    nodes.map((n) => n.address),
    { name: 'bench eight slots' },
  );
  await page.evaluate(instrument);
  const eight = [];
  const keys = [];
  for (let k = 0; k < ROUNDS; k++) {
    const serials = nodes.map((_, i) => `KTV6-8${k}${String(i).padStart(3, '0')}`);
    const r = await round(page, serials, records, { typeWhileRunning: true });
    eight.push(...r.overhead);
    keys.push(...r.keys);
    await setAsideAll(page, 8);
  }
  out.eight = { median: median(eight), max: Math.max(...eight), units: eight.length };
  out.keys = { p95: pct(keys, 95), median: median(keys), n: keys.length };
  out.nodeMs = NODE_MS;
  await page.close();
} finally {
  await browser.close();
  await station.stop();
  station.cleanup();
  await Promise.all(nodes.map((n) => n.close()));
}
console.log(JSON.stringify(out));
