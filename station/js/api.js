// Talks to one node. Every call ends in one of three outcomes, so the page can tell them
// apart: an answer (any status), a time-out, or a connection that failed or closed
// without an answer.

export function nodeBase(address) {
  const a = address.trim();
  return (/^https?:\/\//i.test(a) ? a : `http://${a}`).replace(/\/+$/, '');
}

export async function call(fetchFn, base, method, path, { json, timeoutMs = 5000 } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const started = Date.now();
  // A reading is never taken from the browser's cache; a POST is not cached anyway, and
  // "no-store" on it would also skip the cached preflight (two more round trips a unit).
  const init = { method, signal: controller.signal };
  if (method === 'GET') init.cache = 'no-store';
  if (json !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(json);
  }
  try {
    const res = await fetchFn(base + path, init);
    const text = await res.text();
    let body = null;
    try {
      body = text === '' ? null : JSON.parse(text);
    } catch {
      body = null;
    }
    return { kind: 'answer', status: res.status, text, body, ms: Date.now() - started, started };
  } catch (err) {
    if (controller.signal.aborted) return { kind: 'timeout', ms: Date.now() - started, started };
    return { kind: 'network', message: String(err?.message ?? err), ms: Date.now() - started, started };
  } finally {
    clearTimeout(timer);
  }
}

// The node's own port when an address names none.
export const DEFAULT_NODE_PORT = 3000;

// One spelling per node: "host:port" (host in lower case, IPv4 without leading zeros, IPv6
// in brackets), or "https://host:port" for a node behind TLS. Gives { address } or
// { error } naming what is wrong, so that the same node typed two ways is found twice.
export function normalizeAddress(text) {
  const raw = String(text ?? '').trim();
  if (raw === '') return { error: 'type a node address, such as 192.0.2.10:3000' };
  const schemed = /^[a-z][a-z0-9+.-]*:\/\//i.test(raw);
  if (schemed && !/^https?:\/\//i.test(raw)) return { error: 'only http:// and https:// addresses are nodes' };
  let url;
  try {
    url = new URL(schemed ? raw : `http://${raw}`);
  } catch {
    return { error: `not an address: ${raw}` };
  }
  if (url.username || url.password) return { error: 'a node address carries no user name or password' };
  if ((url.pathname !== '/' && url.pathname !== '') || url.search || url.hash) {
    return { error: 'a node address is a host and a port, with no path' };
  }
  if (url.hostname === '') return { error: `no host in ${raw}` };
  // URL drops a port that is the scheme's default; an address without one means the node's.
  const explicit = /^(?:https?:\/\/)?(?:\[[^\]]*\]|[^/:]*):(\d+)\/?$/i.exec(raw);
  if (/^(?:https?:\/\/)?(?:\[[^\]]*\]|[^/:]*):\/?$/i.test(raw)) return { error: `no port after the colon in ${raw}` };
  const port = url.port !== '' ? Number(url.port) : explicit ? Number(explicit[1]) : DEFAULT_NODE_PORT;
  if (!Number.isInteger(port) || port < 1 || port > 65535) return { error: `port out of range in ${raw}` };
  const hostPort = `${url.hostname}:${port}`;
  return { address: url.protocol === 'https:' ? `https://${hostPort}` : hostPort };
}
