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
  const init = { method, signal: controller.signal, cache: 'no-store' };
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
