// Checks answers of the service against docs/openapi.yaml: which operation a request
// reaches, that the status is documented for it, and that content type, body, headers and
// the cross-origin headers are what the document says.
import { readFileSync } from 'node:fs';
import { parse } from 'yaml';
import Ajv2020 from 'ajv/dist/2020.js';

const CORS_PREFLIGHT = [
  'access-control-allow-origin',
  'access-control-allow-credentials',
  'access-control-allow-methods',
  'access-control-allow-headers',
  'access-control-max-age',
];
const CORS_ANSWER = [
  'access-control-allow-origin',
  'access-control-allow-credentials',
  'access-control-expose-headers',
];

// Splits a raw HTTP message (code points 0-255 standing for bytes) into its parts.
export function parseRawAnswer(raw) {
  const end = raw.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const lines = raw.slice(0, end).split('\r\n');
  const m = /^HTTP\/1\.[01] (\d{3})(?: (.*))?$/.exec(lines[0]);
  if (!m) return null;
  const headers = [];
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon > 0) headers.push([line.slice(0, colon), line.slice(colon + 1).trim()]);
  }
  let rest = raw.slice(end + 4);
  let chunked = false;
  if (headers.some(([k, v]) => k.toLowerCase() === 'transfer-encoding' && v.toLowerCase() === 'chunked')) {
    // A streamed answer: the body is its chunks joined (null when the framing is broken).
    chunked = true;
    let joined = '';
    let at = 0;
    for (;;) {
      const eol = rest.indexOf('\r\n', at);
      if (rest === '' || eol < 0) break; // HEAD: the head alone
      const n = parseInt(rest.slice(at, eol), 16);
      if (Number.isNaN(n) || rest.slice(eol + 2 + n, eol + 4 + n) !== '\r\n') return null;
      joined += rest.slice(eol + 2, eol + 2 + n);
      at = eol + 4 + n;
      if (n === 0) break;
    }
    rest = joined;
  }
  const body = Buffer.from(rest, 'latin1').toString('utf8');
  return { status: Number(m[1]), headers, body, bodyBytes: Buffer.byteLength(rest, 'latin1'), chunked };
}

export function parseRawRequest(raw) {
  const end = raw.indexOf('\r\n');
  const m = /^([!#$%&'*+.^_`|~0-9A-Za-z-]+) (\S+) HTTP\/1\.[01]$/.exec(end < 0 ? raw : raw.slice(0, end));
  if (!m) return null;
  const headers = {};
  const headEnd = raw.indexOf('\r\n\r\n');
  for (const line of raw.slice(end + 2, headEnd < 0 ? raw.length : headEnd).split('\r\n')) {
    const colon = line.indexOf(':');
    if (colon > 0) {
      const name = line.slice(0, colon).toLowerCase();
      if (!(name in headers)) headers[name] = line.slice(colon + 1).trim();
    }
  }
  return { method: m[1], target: m[2], headers };
}

function decodePath(target) {
  const path = target.split('?')[0];
  try {
    return decodeURIComponent(path);
  } catch {
    return path;
  }
}

export class OpenApiChecker {
  constructor(docPath) {
    this.doc = parse(readFileSync(docPath, 'utf8'), { maxAliasCount: -1 });
    this.ajv = new Ajv2020({ strict: false, allErrors: true });
    this.ajv.addFormat('int32', {
      type: 'number',
      validate: (n) => Number.isInteger(n) && n >= -(2 ** 31) && n < 2 ** 31,
    });
    this.ajv.addFormat('int64', { type: 'number', validate: (n) => Number.isInteger(n) });
    this.ajv.addSchema({ $id: 'kelpo:components', $defs: this.doc.components.schemas });
    this.validators = new Map();
    // The statuses of the answer sent before routing, from the texts it may carry (a
    // document without that answer has none).
    const refused = this.doc.components.responses?.Refused;
    this.refusalStatuses = new Set(
      Object.values(refused ? this.resolve(refused).content : {}).flatMap((m) =>
        (m.schema.enum ?? []).map((text) => Number(text.slice(0, 3))),
      ),
    );
  }

  resolve(node) {
    let n = node;
    const seen = new Set();
    while (n && typeof n.$ref === 'string') {
      if (seen.has(n.$ref) || !n.$ref.startsWith('#/')) throw new Error(`cannot resolve ${n.$ref}`);
      seen.add(n.$ref);
      n = n.$ref
        .slice(2)
        .split('/')
        .reduce((o, k) => o?.[k], this.doc);
    }
    if (n === undefined) throw new Error(`dangling reference ${node.$ref}`);
    return n;
  }

  schemaValidator(schema) {
    if (!this.validators.has(schema)) {
      const rewritten = JSON.parse(
        JSON.stringify(schema).replaceAll('"#/components/schemas/', '"kelpo:components#/$defs/'),
      );
      this.validators.set(schema, this.ajv.compile(rewritten));
    }
    return this.validators.get(schema);
  }

  // Which documented answer a request should get: { where, responses, noAnswer }.
  operationFor(req) {
    const origin = (req.headers.origin ?? '') !== '';
    const path = decodePath(req.target);
    if (req.method === 'OPTIONS' && origin) {
      return { where: `preflight ${path}`, responses: { 204: this.doc.components.responses.Preflight } };
    }
    if (req.method === 'OPTIONS' && req.target === '*') {
      return { where: 'OPTIONS *', responses: { 200: this.doc.components.responses.ServerOptions } };
    }
    const item = this.doc.paths[path];
    const op = ['GET', 'POST', 'OPTIONS'].includes(req.method) ? item?.[req.method.toLowerCase()] : undefined;
    if (!op) {
      return {
        where: `${req.method} ${path} (not routed)`,
        responses: { 404: this.doc.components.responses.NotFound },
      };
    }
    return { where: `${req.method} ${path}`, responses: op.responses, noAnswer: op['x-kelpo-no-answer'] === true };
  }

  // Problems with one exchange; an empty list when the answer is as documented.
  check(requestRaw, answerRaw) {
    const problems = [];
    const res = parseRawAnswer(answerRaw);
    if (!res) return [`unreadable answer: ${JSON.stringify(answerRaw.slice(0, 80))}`];
    const header = (name) => res.headers.find(([k]) => k.toLowerCase() === name)?.[1];
    const req = parseRawRequest(requestRaw);

    // Refused before routing: one of the refusal statuses without Content-Length (the
    // connection closes). Connection: close alone says nothing: a 204 preflight has no
    // Content-Length either, and carries it whenever the request asked for it.
    // A refused HEAD request is told by its status alone: its answer has no body to name it.
    const head = (req?.method ?? requestRaw.split(' ')[0]) === 'HEAD';
    const refusal = this.refusalStatuses.has(res.status) || (head && [400, 431, 505].includes(res.status));
    if (!req || (refusal && header('content-length') === undefined)) {
      const refused = this.doc.components.responses.Refused;
      if (head) {
        // An answer to HEAD never carries a body, a refusal included.
        if (res.body !== '') problems.push(`refused HEAD request: a body ${JSON.stringify(res.body.slice(0, 80))}`);
      } else {
        problems.push(...this.checkResponse(refused, res, header, 'refused request'));
      }
      return problems;
    }
    const target = this.operationFor(req);
    if (target.noAnswer) return [`${target.where}: documented to send no answer, got ${res.status}`];
    const documented = target.responses[String(res.status)] ?? target.responses.default;
    if (!documented) return [`${target.where}: status ${res.status} is not documented`];
    const response = this.resolve(documented);
    problems.push(...this.checkResponse(response, res, header, `${target.where} ${res.status}`, req));

    // Cross-origin headers: present exactly when the request carried Origin, redirects aside.
    const present = res.headers.map(([k]) => k.toLowerCase()).filter((k) => k.startsWith('access-control-'));
    const origin = (req.headers.origin ?? '') !== '';
    let expected = [];
    if (origin && !(res.status >= 300 && res.status < 400)) {
      expected = req.method === 'OPTIONS' ? CORS_PREFLIGHT : CORS_ANSWER;
    }
    const a = [...present].sort().join(',');
    const b = [...expected].sort().join(',');
    if (a !== b) problems.push(`${target.where}: cross-origin headers [${a}], expected [${b}]`);
    if (header('vary') !== undefined) problems.push(`${target.where}: unexpected Vary header`);
    if (header('date') === undefined) problems.push(`${target.where}: no Date header`);
    const length = header('content-length');
    if (req.method !== 'HEAD' && length !== undefined && Number(length) !== res.bodyBytes) {
      problems.push(`${target.where}: Content-Length ${length} but ${res.bodyBytes} body bytes`);
    }
    if (length === undefined && res.status !== 204 && !res.chunked) problems.push(`${target.where}: no Content-Length`);
    return problems;
  }

  checkResponse(response, res, header, where, req) {
    const problems = [];
    const headers = response.headers ?? {};
    for (const [name, h0] of Object.entries(headers)) {
      const h = this.resolve(h0);
      const value = header(name.toLowerCase());
      if (value === undefined) {
        if (h.required) problems.push(`${where}: header ${name} missing`);
        continue;
      }
      if (h.schema) {
        const v = this.schemaValidator(h.schema);
        if (!v(value))
          problems.push(`${where}: header ${name}: ${JSON.stringify(value)} ${this.ajv.errorsText(v.errors)}`);
      }
    }
    for (const [name] of res.headers) {
      const lower = name.toLowerCase();
      if (lower.startsWith('access-control-') && !Object.keys(headers).some((k) => k.toLowerCase() === lower)) {
        problems.push(`${where}: header ${name} is not documented for this answer`);
      }
    }
    const type = header('content-type');
    const noBody = req?.method === 'HEAD' || res.status === 204;
    if (!response.content) {
      if (type !== undefined) problems.push(`${where}: Content-Type ${type} on an answer documented without one`);
      if (res.body !== '') problems.push(`${where}: body ${JSON.stringify(res.body.slice(0, 80))} on an empty answer`);
      return problems;
    }
    const media = response.content[type];
    if (!media) {
      problems.push(
        `${where}: Content-Type ${JSON.stringify(type)} not among ${Object.keys(response.content).join(', ')}`,
      );
      return problems;
    }
    if (noBody) return problems;
    let value = res.body;
    if (type.startsWith('application/json')) {
      try {
        value = JSON.parse(res.body);
      } catch {
        problems.push(`${where}: body is not JSON: ${JSON.stringify(res.body.slice(0, 80))}`);
        return problems;
      }
    }
    const v = this.schemaValidator(media.schema);
    if (!v(value))
      problems.push(`${where}: body ${JSON.stringify(res.body.slice(0, 120))}: ${this.ajv.errorsText(v.errors)}`);
    return problems;
  }
}
