// Reads from the station server (the page's own origin): the stored records, their export
// and the dashboard's figures.

import { csrfHeaders, sessionEnded } from './login.js';

export class ServerError extends Error {}

// One request to the station server: { status, body, text }, body null when the answer is
// not JSON; throws ServerError when the server is not reached.
async function request(path, init) {
  let res;
  try {
    res = await fetch(path, { ...(init?.method && init.method !== 'GET' ? {} : { cache: 'no-store' }), ...init });
  } catch {
    throw new ServerError('the station server cannot be reached');
  }
  // The session has ended (idle, logged out elsewhere, user disabled): log in again.
  if (res.status === 401 && path !== '/api/login') sessionEnded();
  const text = await res.text();
  let body = null;
  try {
    body = JSON.parse(text);
  } catch {
    body = null;
  }
  return { status: res.status, ok: res.ok, body, text };
}

export async function getJson(path) {
  const { status, ok, body, text } = await request(path, { headers: { Accept: 'application/json' } });
  if (!ok)
    throw new ServerError(
      body?.error
        ? `${status}: ${body.error}${body.field ? ` (${body.field})` : ''}`
        : `${status}: ${text.slice(0, 200)}`,
    );
  if (body === null) throw new ServerError('the station server answered something other than JSON');
  return body;
}

// Query text of the filters that are set, in a fixed order.
export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  const s = q.toString();
  return s === '' ? '' : `?${s}`;
}

// <input type="datetime-local"> holds local time without a zone; the server takes UTC.
export function localToUtc(value) {
  if (!value) return '';
  const t = new Date(value);
  return Number.isNaN(t.getTime()) ? '' : t.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

export function utcToLocal(value) {
  const t = new Date(value ?? '');
  if (!value || Number.isNaN(t.getTime())) return '';
  const p = (n) => String(n).padStart(2, '0');
  return `${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())}T${p(t.getHours())}:${p(t.getMinutes())}:${p(t.getSeconds())}`;
}

export function shownTime(value) {
  const t = new Date(value ?? '');
  if (!value || Number.isNaN(t.getTime())) return '';
  return t.toLocaleString(undefined, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c ?? '')));
  return e;
}

// Sends JSON to the station server; gives { status, body } whatever the status, or throws
// ServerError when the server is not reached.
export async function sendJson(method, path, payload) {
  const { status, body, text } = await request(path, {
    method,
    headers: csrfHeaders({ 'Content-Type': 'application/json', Accept: 'application/json' }),
    body: JSON.stringify(payload),
  });
  return { status, body, text };
}
