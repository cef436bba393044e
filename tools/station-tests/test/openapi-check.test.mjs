// The API description check must reject answers that differ from the document, or its
// passing verdict on the recorded answers means nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT } from '../lib/harness.mjs';
import { OpenApiChecker } from '../lib/openapi-check.mjs';

const checker = new OpenApiChecker(join(ROOT, 'docs/openapi.yaml'));
const DATE = 'Date: Thu, 17 Dec 2026 01:00:00 GMT\r\n';
const CORS =
  'Access-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Content-Length\r\n';
const json = (status, body, extra = '') =>
  `HTTP/1.1 ${status} X\r\nContent-Type: application/json; charset=utf-8\r\n${extra}${DATE}Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
const PREFLIGHT =
  'Access-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: Origin,Content-Type,X-Requested-With\r\nAccess-Control-Allow-Methods: GET,POST,OPTIONS\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Max-Age: 43200\r\n';
const req = (line, headers = '') => `${line} HTTP/1.1\r\nHost: n\r\n${headers}\r\n`;

test('answers as documented pass', () => {
  const cases = [
    [req('GET /sn'), json(200, '{"sn":"100116001","status":"OK"}')],
    [req('GET /sn', 'Origin: http://station\r\n'), json(200, '{"sn":"100116001","status":"OK"}', CORS)],
    [req('GET /test/wifi'), json(500, '{"status":"OK","wifi":"wifi not connected - move to wifi mode"}')],
    [req('POST /test/ble'), json(404, '{"error":"no ep found"}')],
    [
      req('GET /nowhere'),
      `HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n${DATE}Content-Length: 18\r\n\r\n404 page not found`,
    ],
    [
      req('GET /reboot'),
      `HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /reboot/\r\n${DATE}Content-Length: 43\r\n\r\n<a href="/reboot/">Moved Permanently</a>.\n\n`,
    ],
    [
      req('OPTIONS /anything', 'Origin: http://s\r\n'),
      `HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: Origin,Content-Type,X-Requested-With\r\nAccess-Control-Allow-Methods: GET,POST,OPTIONS\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Max-Age: 43200\r\n${DATE}\r\n`,
    ],
    [req('GET /reboot/'), `HTTP/1.1 200 OK\r\n${DATE}Content-Length: 0\r\n\r\n`],
    [
      'GARBAGE\r\n\r\n',
      'HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request',
    ],
    [req('OPTIONS *'), `HTTP/1.1 200 OK\r\nAllow: GET,POST,OPTIONS\r\n${DATE}Content-Length: 0\r\n\r\n`],
    // A preflight whose request closes the connection: no Content-Length, Connection: close,
    // and still a preflight, not a refusal.
    [
      req('OPTIONS /sn', 'Origin: http://s\r\nConnection: close\r\n'),
      `HTTP/1.1 204 No Content\r\n${PREFLIGHT}${DATE}Connection: close\r\n\r\n`,
    ],
  ];
  for (const [request, answer] of cases) assert.deepEqual(checker.check(request, answer), [], request.split('\r\n')[0]);
});

test('answers that differ from the document are caught', () => {
  const cases = [
    [
      'undocumented key',
      req('GET /sn'),
      json(200, '{"sn":"1","status":"OK","x":1}'),
      /must NOT have additional properties/,
    ],
    ['wrong type', req('GET /test/wifi'), json(200, '{"status":"OK","wifi":"-45"}'), /must be integer/],
    ['wrong status text', req('GET /fw'), json(200, '{"fwVersion":"1","status":"ok"}'), /must be equal to constant/],
    ['undocumented status', req('GET /test/time'), json(500, '{"error":"x"}'), /status 500 is not documented/],
    ['answer to finalize', req('GET /finalize/'), json(200, '{"status":"OK"}'), /no answer/],
    ['405 instead of 404', req('PUT /sn'), json(405, '{}'), /status 405 is not documented/],
    [
      'content type',
      req('GET /_ping'),
      json(200, '{"status":"OK"}').replace('application/json; charset=utf-8', 'application/json'),
      /Content-Type/,
    ],
    ['bad input as JSON', req('POST /sn'), json(400, '{"data":"bad input"}'), /Content-Type/],
    [
      'cross-origin headers missing',
      req('GET /sn', 'Origin: http://s\r\n'),
      json(200, '{"sn":"1","status":"OK"}'),
      /cross-origin headers/,
    ],
    [
      'cross-origin headers without Origin',
      req('GET /sn'),
      json(200, '{"sn":"1","status":"OK"}', CORS),
      /cross-origin headers/,
    ],
    ['Vary sent', req('GET /sn'), json(200, '{"sn":"1","status":"OK"}', 'Vary: Origin\r\n'), /Vary/],
    [
      'length mismatch',
      req('GET /_ping'),
      json(200, '{"status":"OK"}').replace('Content-Length: 15', 'Content-Length: 14'),
      /Content-Length/,
    ],
    [
      'redirect without Location',
      req('GET /sn/'),
      `HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n${DATE}Content-Length: 0\r\n\r\n`,
      /Location missing/,
    ],
    ['empty answer with a body', req('GET /reboot/'), json(200, '{}'), /documented without one/],
    [
      'OPTIONS * without Allow',
      req('OPTIONS *'),
      `HTTP/1.1 200 OK\r\n${DATE}Content-Length: 0\r\n\r\n`,
      /Allow missing/,
    ],
    [
      'OPTIONS * as 404',
      req('OPTIONS *'),
      `HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n${DATE}Content-Length: 18\r\n\r\n404 page not found`,
      /status 404 is not documented/,
    ],
    [
      'refusal that keeps the connection',
      req('GET /sn', 'Host: again\r\n'),
      'HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n400 Bad Request',
      /Connection missing/,
    ],
    [
      'closing answer without length',
      req('GET /_ping', 'Connection: close\r\n'),
      `HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n${DATE}Connection: close\r\n\r\n{"status":"OK"}`,
      /no Content-Length/,
    ],
    [
      'wrong preflight value',
      req('OPTIONS /sn', 'Origin: http://s\r\n'),
      `HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: *\r\nAccess-Control-Allow-Methods: GET,POST,OPTIONS\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Max-Age: 43200\r\n${DATE}\r\n`,
      /Access-Control-Allow-Headers/,
    ],
  ];
  for (const [name, request, answer, expected] of cases) {
    const problems = checker.check(request, answer);
    assert.ok(
      problems.some((p) => expected.test(p)),
      `${name}: ${JSON.stringify(problems)}`,
    );
  }
});

// The command line: what a new machine meets before any test has recorded an answer, and a
// recorded exchange read back from its file.
test('check-answers command line', () => {
  const script = join(ROOT, 'tools/station-tests/lib/check-answers.mjs');
  const dir = mkdtempSync(join(tmpdir(), 'check-answers-'));
  try {
    const run = (...args) => spawnSync(process.execPath, [script, ...args], { encoding: 'utf8' });
    const cases = [
      [
        'missing directory',
        [join(dir, 'e2e-answers')],
        1,
        /does not exist: run the end-to-end tests \(ctest --test-dir build -L e2e\) first/,
      ],
      [
        'missing station directory',
        ['--station', join(dir, 'station-answers')],
        1,
        /run the station tests \(ctest --test-dir build -L station\) first/,
      ],
      ['empty directory', [dir], 1, /no recorded answers in .*: run the end-to-end tests/],
    ];
    for (const [name, args, status, message] of cases) {
      const r = run(...args);
      assert.equal(r.status, status, `${name}: ${r.stdout}${r.stderr}`);
      assert.match(r.stderr, message, name);
      assert.doesNotMatch(r.stderr, /^\s+at /m, `${name}: stack trace`);
    }
    const exchange = (request, answer) => `${JSON.stringify({ request, answer })}\n`;
    const preflight = `HTTP/1.1 204 No Content\r\n${PREFLIGHT}${DATE}Connection: close\r\n\r\n`;
    writeFileSync(
      join(dir, 'a.jsonl'),
      exchange(req('OPTIONS /sn', 'Origin: http://s\r\nConnection: close\r\n'), preflight),
    );
    let r = run(dir);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /^1 passed, 0 failed$/m);
    writeFileSync(
      join(dir, 'b.jsonl'),
      `${exchange(req('GET /sn'), json(200, '{"sn":"1","status":"OK","x":1}'))}{"request":\n`,
    );
    r = run(dir);
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.match(r.stdout, /additional properties/);
    assert.match(r.stdout, /not a JSON line/);
    assert.match(r.stdout, /^1 passed, 2 failed$/m);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
