#!/usr/bin/env node
// Validates recorded answers (JSON lines {"request", "answer"}) against docs/openapi.yaml, or
// with --station against docs/station-openapi.yaml (the station server's answers, with the
// station's checker: its path templates, HEAD and 405).
// usage: check-answers.mjs [--station] FILE|DIR...   Exits 1 on any problem or when nothing was found.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { OpenApiChecker } from './openapi-check.mjs';
import { StationChecker } from './station-openapi-check.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const station = args[0] === '--station';
if (station) args.shift();
const checker = station
  ? new StationChecker(join(here, '../../../docs/station-openapi.yaml'))
  : new OpenApiChecker(join(here, '../../../docs/openapi.yaml'));
const files = args.flatMap((p) =>
  statSync(p).isDirectory()
    ? readdirSync(p)
        .filter((f) => f.endsWith('.jsonl'))
        .map((f) => join(p, f))
    : [p],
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
if (unpaired > 0) {
  console.log(`${unpaired} answers not checked: their tests wrote the requests to the socket directly`);
}
console.log(`${count - failed} passed, ${failed} failed`);
process.exit(failed > 0 || count === 0 ? 1 : 0);
