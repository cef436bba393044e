#!/usr/bin/env node
// Validates the answers the station server's tests recorded (JSON lines {"request",
// "answer"}, in <build>/station-answers) against docs/station-openapi.yaml, with the
// checker of the service's answers. The station's paths have templates (/api/records/{id},
// /js/{module}), HEAD is answered like GET, and a known API path answers another method 405.
// usage: check-station-answers.mjs FILE|DIR...   Exits 1 on any problem or when nothing was found.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { OpenApiChecker } from '../tools/station-tests/lib/openapi-check.mjs';

const here = dirname(fileURLToPath(import.meta.url));

class StationChecker extends OpenApiChecker {
  constructor(docPath) {
    super(docPath);
    // The station's schemas refer to each other: inside the components, refer by $defs.
    const defs = JSON.parse(
      JSON.stringify(this.doc.components.schemas).replaceAll('"#/components/schemas/', '"#/$defs/'),
    );
    this.ajv.removeSchema('kelpo:components');
    this.ajv.addSchema({ $id: 'kelpo:components', $defs: defs });
    this.templates = Object.keys(this.doc.paths)
      .filter((p) => p.includes('{'))
      .map((p) => ({ path: p, re: new RegExp(`^${p.replace(/\{[^}]+\}/g, '[^/]+')}$`) }));
  }

  itemFor(path) {
    if (this.doc.paths[path]) return this.doc.paths[path];
    const t = this.templates.find(({ re }) => re.test(path));
    return t ? this.doc.paths[t.path] : undefined;
  }

  operationFor(req) {
    const raw = req.target.split('?')[0];
    let path = raw;
    try {
      path = decodeURIComponent(raw);
    } catch {
      // kept as sent
    }
    const item = this.itemFor(path);
    const method = req.method === 'HEAD' ? 'get' : req.method.toLowerCase();
    const op = item?.[method];
    if (op) return { where: `${req.method} ${path}`, responses: op.responses, noAnswer: false };
    if (item && path.startsWith('/api/')) {
      return { where: `${req.method} ${path} (method)`, responses: { 405: this.doc.components.responses.MethodNotAllowed } };
    }
    return { where: `${req.method} ${path} (not routed)`, responses: { 404: this.doc.components.responses.NotFound } };
  }
}

const checker = new StationChecker(join(here, '../docs/station-openapi.yaml'));
const files = process.argv.slice(2).flatMap((p) =>
  statSync(p).isDirectory() ? readdirSync(p).filter((f) => f.endsWith('.jsonl')).map((f) => join(p, f)) : [p],
);
let count = 0;
let failed = 0;
let unpaired = 0;
for (const file of files) {
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    if (line === '') continue;
    const { request, answer } = JSON.parse(line);
    if (request === null) {
      unpaired += 1;
      continue;
    }
    count += 1;
    const problems = checker.check(request, answer);
    if (problems.length > 0) {
      failed += 1;
      console.log(`${file}: ${JSON.stringify(request.split('\r\n')[0])}\n  ${problems.join('\n  ')}`);
    }
  }
}
if (unpaired > 0) console.log(`${unpaired} answers not checked: their tests wrote the requests to the socket directly`);
console.log(`${count - failed} passed, ${failed} failed`);
process.exit(failed > 0 || count === 0 ? 1 : 0);
