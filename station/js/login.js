// Who works at the station: the login screen (the badge scanned into the name field, then the
// PIN), the session's CSRF token that every write sends back, and logout. The session itself
// is the server's HttpOnly cookie; the page only keeps the token, in memory.

let current = null; // { user, role, csrf }
let waiting = null; // resolves once a session is open
let release = null;
const listeners = [];

export function session() {
  return current;
}

// Runs fn(session) at each login and fn(null) at each logout or end of the session.
export function onSession(fn) {
  listeners.push(fn);
  if (current) fn(current);
}

// The headers of a write: the given ones and the session's X-CSRF-Token.
export function csrfHeaders(headers = {}) {
  return current ? { ...headers, 'X-CSRF-Token': current.csrf } : { ...headers };
}

// A fetch init with the session's token added to a write (any method but GET and HEAD).
export function withCsrf(init = {}) {
  const method = (init.method ?? 'GET').toUpperCase();
  if (method === 'GET' || method === 'HEAD') return init;
  return { ...init, headers: csrfHeaders(init.headers ?? {}) };
}

function set(s) {
  current = s;
  for (const fn of listeners) fn(s);
  if (s && release) {
    release(s);
    release = null;
    waiting = null;
  }
  render();
}

// A session the server opened (200 of /api/login or /api/session) as the page keeps it.
export function sessionOf(body) {
  if (!body || typeof body.user !== 'string' || typeof body.csrf !== 'string' || body.csrf === '') return null;
  return { user: body.user, role: String(body.role ?? ''), csrf: body.csrf };
}

async function post(path, payload) {
  const res = await fetch(path, {
    method: 'POST',
    headers: csrfHeaders({ 'Content-Type': 'application/json', Accept: 'application/json' }),
    body: JSON.stringify(payload),
  });
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  return { status: res.status, body, retryAfter: res.headers.get('Retry-After') };
}

// The words shown for a refused login.
export function loginRefusal(status, body, retryAfter) {
  if (status === 401) return 'The badge or PIN is not right.';
  if (status === 429) return `Too many tries: wait ${retryAfter ?? 'a few'} s and try again.`;
  if (body?.error) return `${body.error}`;
  return `The station server answered ${status}.`;
}

let screen = null;

function build(doc) {
  const d = doc.createElement('dialog');
  d.id = 'login';
  d.className = 'login';
  d.setAttribute('aria-labelledby', 'login-title');
  d.innerHTML = `<form id="login-form" method="dialog">
  <h2 id="login-title">Log in</h2>
  <p>Scan your badge, then type your PIN.</p>
  <label>Badge <input id="login-name" name="name" autocomplete="off" spellcheck="false" required></label>
  <label>PIN <input id="login-pin" name="pin" type="password" autocomplete="off" required></label>
  <p id="login-error" class="error" role="alert"></p>
  <button id="login-submit" type="submit">Log in</button>
</form>`;
  // The login screen cannot be dismissed: without a session the page can do nothing.
  d.addEventListener('cancel', (e) => e.preventDefault());
  doc.body.append(d);
  const who = doc.createElement('p');
  who.id = 'who';
  who.className = 'who';
  who.innerHTML = '<span id="who-name"></span> <button id="logout" type="button">Log out</button>';
  (doc.querySelector('header') ?? doc.body).append(who);
  const name = d.querySelector('#login-name');
  const pin = d.querySelector('#login-pin');
  const error = d.querySelector('#login-error');
  // A badge scanner types the name and Enter: Enter in the name goes on to the PIN.
  name.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (name.value.trim() !== '') pin.focus();
    }
  });
  d.querySelector('#login-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    error.textContent = '';
    let answer;
    try {
      answer = await post('/api/login', { name: name.value.trim(), pin: pin.value });
    } catch {
      error.textContent = 'The station server cannot be reached.';
      return;
    }
    pin.value = '';
    const s = answer.status === 200 ? sessionOf(answer.body) : null;
    if (!s) {
      error.textContent = loginRefusal(answer.status, answer.body, answer.retryAfter);
      name.focus();
      name.select();
      return;
    }
    name.value = '';
    set(s);
  });
  who.querySelector('#logout').addEventListener('click', () => logout());
  return { dialog: d, name, who };
}

function render() {
  if (!screen) return;
  screen.who.hidden = !current;
  screen.who.querySelector('#who-name').textContent = current ? `${current.user} (${current.role})` : '';
  if (current) {
    if (screen.dialog.open) screen.dialog.close();
  } else if (!screen.dialog.open) {
    screen.dialog.showModal();
    screen.name.focus();
  }
}

// The server ended the session (a 401 to a request): the login screen comes back.
export function sessionEnded() {
  if (current) set(null);
  else render();
}

// A session, once there is one: the server's (a reloaded page keeps its login), else the one
// opened on the login screen.
export async function ensureSession(doc = document) {
  if (!screen) screen = build(doc);
  if (current) return current;
  if (!waiting) waiting = new Promise((resolve) => (release = resolve));
  try {
    const res = await fetch('/api/session', { cache: 'no-store', headers: { Accept: 'application/json' } });
    if (res.ok) {
      const s = sessionOf(await res.json());
      if (s) set(s);
    }
  } catch {
    // The server is not reached: the login screen says so when used.
  }
  render();
  return waiting ?? current;
}

export async function logout() {
  try {
    await post('/api/logout', {});
  } catch {
    // The page forgets the session anyway; the server ends it when idle.
  }
  set(null);
}
