// Real parts for the station checks: the service binary (mock mode, or the simulated
// device), the station server that serves the page and keeps the records, and Debian's
// chromium driven by playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import { get as httpsGet } from 'node:https';
import { createServer as createTcpServer } from 'node:net';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD = resolve(ROOT, process.env.KELPO_NATIVE_BUILD_DIR ?? process.env.KELPO_BUILD_DIR ?? 'build');
export const OUT = resolve(ROOT, 'tools/station-tests/out');
mkdirSync(OUT, { recursive: true });

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  const srv = createTcpServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// A child process with its output kept; stop() ends it by its PID.
class Child {
  constructor(argv, env, cwd) {
    this.out = '';
    this.err = '';
    this.proc = spawn(argv[0], argv.slice(1), { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => (this.out += d));
    this.proc.stderr.on('data', (d) => (this.err += d));
    this.exited = new Promise((r) => this.proc.on('exit', (code, signal) => r({ code, signal })));
  }
  get pid() {
    return this.proc.pid;
  }
  get running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }
  async waitExit(ms = 10000) {
    return Promise.race([this.exited, sleep(ms).then(() => null)]);
  }
  async stop() {
    if (!this.running) return this.exited;
    this.proc.kill('SIGTERM');
    if ((await this.waitExit(3000)) === null) this.proc.kill('SIGKILL');
    return this.exited;
  }
}

async function waitReady(child, port) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (!child.running) throw new Error(`service ended during start-up:\n${child.err}`);
    try {
      const r = await fetch(`http://127.0.0.1:${port}/_ping`);
      if (r.status === 200) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  await child.stop();
  throw new Error(`service did not answer in time:\n${child.err}`);
}

function serviceEnv(port, extra = {}) {
  const env = { ...process.env, PORT: String(port), KELPO_MODE: 'release', TERM: 'dumb' };
  delete env.USE_MOCK_DATA;
  return { ...env, ...extra };
}

// The service in mock mode, in a private mount namespace with a fresh /tmp (so no hotspot
// marker of this machine leaks in).
async function startMockNodeOnce() {
  const port = await freePort();
  const work = mkdtempSync(join(BUILD, 'station-mock-'));
  const stage = join(work, 'stage');
  mkdirSync(stage);
  const child = new Child(
    [
      'unshare',
      '--mount',
      '--propagation',
      'private',
      '--',
      '/bin/sh',
      join(ROOT, 'tests/e2e/fakeroot.sh'),
      stage,
      work,
      join(BUILD, 'kelpo-testing-server'),
    ],
    serviceEnv(port, { USE_MOCK_DATA: '1' }),
  );
  try {
    await waitReady(child, port);
  } catch (err) {
    rmSync(work, { recursive: true, force: true });
    throw err;
  }
  return Object.assign(child, {
    port,
    address: `127.0.0.1:${port}`,
    cleanup: () => rmSync(work, { recursive: true, force: true }),
  });
}

// The port freePort gave can be taken by another socket before the service binds it (a
// browser's outgoing connections draw from the same range): then once more, on another.
async function withFreshPort(start) {
  for (let tries = 1; ; tries++) {
    try {
      return await start();
    } catch (err) {
      if (tries >= 3 || !/Address already in use/.test(String(err?.message))) throw err;
    }
  }
}

export function startMockNode() {
  return withFreshPort(startMockNodeOnce);
}

// The simulated device (scripts/sim-device.sh) with its own state directory.
export async function startSimDevice(options = {}) {
  return withFreshPort(() => startSimDeviceOnce(options));
}

async function startSimDeviceOnce({ signal, delay } = {}) {
  const port = await freePort();
  const dir = mkdtempSync(join(BUILD, 'station-sim-'));
  const script = join(ROOT, 'scripts/sim-device.sh');
  const env = serviceEnv(port, { SIM_DIR: dir, SIM_NO_BUILD: '1', KELPO_BUILD_DIR: BUILD });
  if (signal !== undefined) await simSet(dir, 'signal', signal);
  if (delay !== undefined) await simSet(dir, 'delay', delay);
  const child = new Child(['bash', script], env);
  try {
    await waitReady(child, port);
  } catch (err) {
    rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  return Object.assign(child, {
    port,
    dir,
    address: `127.0.0.1:${port}`,
    set: (what, value) => simSet(dir, what, value),
    state: (name) => readFileSync(join(dir, 'state', name), 'utf8'),
    // The service itself: the script's child.
    servicePid: () =>
      Number(readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(/\s+/)[0]),
    cleanup: () => rmSync(dir, { recursive: true, force: true }),
  });
}

async function simSet(dir, what, value) {
  const c = new Child(['bash', join(ROOT, 'scripts/sim-device.sh'), what, String(value)], {
    ...process.env,
    SIM_DIR: dir,
  });
  const r = await c.waitExit(5000);
  if (!r || r.code !== 0) throw new Error(`sim-device.sh ${what} ${value} failed: ${c.err}`);
}

// A listener that accepts connections and never answers.
export async function startSilentNode() {
  const sockets = new Set();
  const srv = createTcpServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  return {
    port,
    address: `127.0.0.1:${port}`,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => srv.close(r));
    },
  };
}

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// Debian's chromium, headless, with a fresh profile (and any further flags).
export async function launchBrowser({ args = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'kelpo-station-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
    acceptDownloads: true,
    viewport: { width: 1500, height: 1000 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Keeps every answer the page receives from the nodes, as raw request head and raw answer,
// for the API description check.
export function recordAnswers(page, ports) {
  const seen = [];
  page.on('response', async (response) => {
    const url = new URL(response.url());
    if (!ports.includes(Number(url.port))) return;
    const entry = { done: null };
    seen.push(entry);
    entry.done = (async () => {
      const req = response.request();
      const reqHeaders = await req.headersArray();
      const head =
        `${req.method()} ${url.pathname}${url.search} HTTP/1.1\r\n` +
        reqHeaders.map((h) => `${h.name}: ${h.value}\r\n`).join('') +
        '\r\n';
      const resHeaders = await response.headersArray();
      const body = await response.body().catch(() => Buffer.alloc(0));
      const raw =
        `HTTP/1.1 ${response.status()} ${response.statusText()}\r\n` +
        resHeaders.map((h) => `${h.name}: ${h.value}\r\n`).join('') +
        '\r\n' +
        body.toString('latin1');
      entry.request = head;
      entry.answer = raw;
    })();
  });
  return {
    all: async () => {
      await Promise.all(seen.map((e) => e.done));
      return seen.map(({ request, answer }) => ({ request, answer }));
    },
  };
}

// The supervisor passphrase of the test stations, and its hash made by kelpo-station itself.
export const SUPERVISOR_PASSPHRASE = 'bench 7 supervisor';
let supervisorHash = null;
export function supervisorHashOf(passphrase = SUPERVISOR_PASSPHRASE) {
  if (passphrase === SUPERVISOR_PASSPHRASE && supervisorHash) return supervisorHash;
  const r = spawnSync(join(BUILD, 'kelpo-station'), ['--hash-passphrase'], {
    input: `${passphrase}\n`,
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`kelpo-station --hash-passphrase failed: ${r.stderr}`);
  const hash = r.stdout.trim();
  if (passphrase === SUPERVISOR_PASSPHRASE) supervisorHash = hash;
  return hash;
}

// The status of a GET over HTTPS, trusting the CA in the PEM file `ca`.
function httpsStatus(url, ca) {
  return new Promise((resolveStatus, reject) => {
    const req = httpsGet(url, { ca: readFileSync(ca) }, (res) => {
      res.resume();
      resolveStatus(res.statusCode);
    });
    req.on('error', reject);
  });
}

// The users every test station has, one of each role that works at the line, and their PINs.
export const TEST_USERS = {
  supervisor: { name: 'test-supervisor', pin: 'pin-4711' },
  engineer: { name: 'test-engineer', pin: 'pin-0815' },
  operator: { name: 'test-operator', pin: 'pin-1234' },
};

// Logs the browser page in as a test user, through the page's own login request.
export async function logInPage(page, station, role = 'supervisor') {
  const u = TEST_USERS[role];
  if (!page.url().startsWith(station.url)) await page.goto(`${station.url}api/health`);
  const answered = page.waitForResponse((r) => r.url() === `${station.url}api/login`);
  const status = await page.evaluate(
    (body) =>
      fetch('/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }).then(async (r) => {
        await r.text();
        return r.status;
      }),
    JSON.stringify({ name: u.name, pin: u.pin }),
  );
  if (status !== 200) throw new Error(`the page's login as ${u.name} answered ${status}`);
  // Its body read once here is kept by the browser's driver: a recorder of the page's answers
  // still gets it after the caller navigates on at once.
  await (await answered).body();
}

// The station server (kelpo-station) on a port of 127.0.0.1 with its data directory; it
// serves the page from station/ and keeps the records. start() again after a stop or a
// kill brings it back on the same port and data directory. With `tls` ({ cert, key, ca },
// PEM files) it serves HTTPS, and is ready once a client trusting `ca` gets its health.
export async function startStation({ port, dataDir, tls } = {}) {
  const station = {
    port: port ?? (await freePort()),
    dataDir: dataDir ?? mkdtempSync(join(tmpdir(), 'kelpo-station-data-')),
    child: null,
    usersMade: false,
    session: null,
    get url() {
      return `${tls ? 'https' : 'http'}://127.0.0.1:${this.port}/`;
    },
    get pid() {
      return this.child?.pid;
    },
    async start() {
      const env = {
        ...process.env,
        KELPO_STATION_PORT: String(this.port),
        KELPO_STATION_BIND: '127.0.0.1',
        KELPO_STATION_DATA: this.dataDir,
        KELPO_STATION_PAGE_DIR: join(ROOT, 'station'),
        KELPO_STATION_SUPERVISOR_HASH: supervisorHashOf(),
      };
      delete env.KELPO_STATION_SUPERVISOR_HASH_FILE;
      delete env.KELPO_STATION_DATABASE;
      delete env.KELPO_STATION_DATABASE_FILE;
      delete env.KELPO_STATION_TLS_CERT;
      delete env.KELPO_STATION_TLS_KEY;
      if (tls) Object.assign(env, { KELPO_STATION_TLS_CERT: tls.cert, KELPO_STATION_TLS_KEY: tls.key });
      if (!this.usersMade) {
        for (const [role, u] of Object.entries(TEST_USERS)) {
          const r = spawnSync(join(BUILD, 'kelpo-station'), ['user', 'add', '--name', u.name, '--role', role], {
            input: `${u.pin}\n`,
            encoding: 'utf8',
            env,
          });
          if (r.status !== 0) throw new Error(`kelpo-station user add ${u.name} failed: ${r.stderr}`);
        }
        this.usersMade = true;
      }
      this.child = new Child([join(BUILD, 'kelpo-station')], env);
      const deadline = Date.now() + 15000;
      while (Date.now() < deadline) {
        if (!this.child.running) throw new Error(`kelpo-station ended during start-up:\n${this.child.err}`);
        try {
          const status = tls
            ? await httpsStatus(`${this.url}api/health`, tls.ca)
            : (await fetch(`${this.url}api/health`)).status;
          if (status === 200) {
            // The tests' own requests go as the supervisor (a restart ended every session).
            this.session = tls ? null : await this.logIn('supervisor');
            return this;
          }
        } catch {
          // not listening yet
        }
        await sleep(50);
      }
      await this.child.stop();
      throw new Error(`kelpo-station did not answer in time:\n${this.child.err}`);
    },
    async stop() {
      await this.child?.stop();
    },
    // kill -9: no chance to finish what it was doing.
    async kill() {
      if (!this.child?.running) return;
      process.kill(this.child.pid, 'SIGKILL');
      await this.child.exited;
    },
    // A session of a test user: { cookie, csrf }.
    async logIn(role) {
      const u = TEST_USERS[role];
      const r = await fetch(`${this.url}api/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: u.name, pin: u.pin }),
      });
      if (r.status !== 200) throw new Error(`login of ${u.name} answered ${r.status}`);
      const cookie = (r.headers.get('set-cookie') ?? '').split(';')[0];
      return { cookie, csrf: (await r.json()).csrf };
    },
    // A request to the station with the tests' session (init.session: another, or null for none).
    async api(path, init = {}) {
      const { session = this.session, ...rest } = init;
      const headers = { ...(rest.headers ?? {}) };
      if (session) Object.assign(headers, { Cookie: session.cookie, 'X-CSRF-Token': session.csrf });
      const r = await fetch(`${this.url}${path.replace(/^\//, '')}`, { ...rest, headers });
      const text = await r.text();
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
      return { status: r.status, headers: r.headers, text, body };
    },
    // The slots of a station, set as a supervisor does.
    setSlots(name, slots) {
      return this.api('api/slots', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ station: name, slots, passphrase: SUPERVISOR_PASSPHRASE }),
      });
    },
    post(record) {
      return this.api('api/records', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(record),
      });
    },
    cleanup() {
      rmSync(this.dataDir, { recursive: true, force: true });
    },
  };
  try {
    return await station.start();
  } catch (err) {
    if (dataDir === undefined) station.cleanup();
    throw err;
  }
}

// A node on 127.0.0.1 that answers the service's API with the readings of a unit in good
// order (no machine here has the BLE endpoint and the temperature sensor a passing unit
// needs). `refuseSn` answers programming with an empty "sn", as a node does that will not
// take the number; `finalize` closes the connection without an answer and stops listening.
// `hang` lists paths the node takes and never answers (a node that stopped answering but
// still accepts connections); `delayMs` delays these paths' answers. `preflightMaxAge`
// (seconds) lets the browser keep the node's preflights, as the service does;
// state.preflights counts those that reached the node.
export async function startGoodNode({
  sn = '100116001',
  refuseSn = false,
  hang = [],
  delayMs = {},
  preflightMaxAge = null,
} = {}) {
  const { createServer } = await import('node:http');
  const state = { sn, refuseSn, requests: [], preflights: 0 };
  const sockets = new Set();
  const srv = createServer(async (req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'Content-Type',
      'Access-Control-Allow-Methods': 'GET, POST',
    };
    if (req.method === 'OPTIONS') {
      state.preflights += 1;
      const cache = preflightMaxAge === null ? {} : { 'Access-Control-Max-Age': String(preflightMaxAge) };
      res.writeHead(204, { ...cors, ...cache }).end();
      return;
    }
    let body = '';
    for await (const chunk of req) body += chunk;
    state.requests.push(`${req.method} ${req.url}`);
    const json = (o) =>
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json; charset=utf-8' }).end(JSON.stringify(o));
    const path = req.url.split('?')[0];
    if (hang.includes(path)) return undefined;
    if (delayMs[path]) await sleep(delayMs[path]);
    if (path === '/_ping') return json({ status: 'OK' });
    if (path === '/sn' && req.method === 'GET') return json({ sn: state.sn, status: 'OK' });
    if (path === '/sn' && req.method === 'POST') {
      if (state.refuseSn) return json({ sn: '', status: 'OK' });
      state.sn = JSON.parse(body || '{}').sn ?? '';
      return json({ sn: state.sn, status: 'OK' });
    }
    if (path === '/fw') return json({ fwVersion: '1.4.2', status: 'OK' });
    if (path === '/test/wifi') return json({ status: 'OK', wifi: -48 });
    if (path === '/configurations/connectivity') return json({ connectivityMode: 'WIFI', status: 'OK' });
    if (path === '/test/ble') return json({ signalDb: -61, status: 'OK' });
    if (path === '/test/temp') return json({ status: 'OK', tempCelsius: 24.5 });
    if (path === '/test/time') return json({ status: 'OK', time: Math.floor(Date.now() / 1000) });
    if (path === '/finalize/') {
      req.socket.destroy();
      srv.close();
      for (const s of sockets) s.destroy();
      return undefined;
    }
    res.writeHead(404, cors).end('404 page not found');
    return undefined;
  });
  srv.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  return {
    port,
    address: `127.0.0.1:${port}`,
    state,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => (srv.listening ? srv.close(() => r()) : r()));
    },
  };
}

// Rules whose findings count whatever impact axe-core gives them (it rates them moderate):
// a page's content belongs in its landmarks, with one <main>.
const LANDMARK_RULES = new Set(['landmark-one-main', 'region']);

// axe-core's checks of the page as it is now: the violations of impact serious or critical,
// and those of the landmark rules.
export async function axeSerious(page) {
  const { createRequire } = await import('node:module');
  const file = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: file });
  const violations = await page.evaluate(
    async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations,
  );
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical' || LANDMARK_RULES.has(v.id))
    .map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')) }));
}
