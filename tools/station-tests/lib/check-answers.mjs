#!/usr/bin/env node
// Validates recorded answers (JSON lines {"request", "answer"}) against docs/openapi.yaml, or
// with --station against docs/station-openapi.yaml (the station server's answers, with the
// station's checker: its path templates, HEAD and 405).
// usage: check-answers.mjs [--station] FILE|DIR...   Exits 1 on any problem or when nothing was found.
import { createReadStream, existsSync, readdirSync, statSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const station = args[0] === '--station';
if (station) args.shift();
// The tests that record the answers, to name when there are none.
const recorder = station
  ? 'the station tests (ctest --test-dir build -L station)'
  : 'the end-to-end tests (ctest --test-dir build -L e2e)';
if (args.length === 0) {
  console.error('usage: check-answers.mjs [--station] FILE|DIR...');
  process.exit(2);
}
const files = [];
for (const p of args) {
  if (!existsSync(p)) {
    console.error(`check-answers: ${p} does not exist: run ${recorder} first, which record their answers there`);
    process.exit(1);
  }
  files.push(
    ...(statSync(p).isDirectory()
      ? readdirSync(p)
          .filter((f) => f.endsWith('.jsonl'))
          .map((f) => join(p, f))
      : [p]),
  );
}
// Loaded once the arguments are known good: the schema compiler takes a while to load.
const checker = station
  ? new (await import('./station-openapi-check.mjs')).StationChecker(join(here, '../../../docs/station-openapi.yaml'))
  : new (await import('./openapi-check.mjs')).OpenApiChecker(join(here, '../../../docs/openapi.yaml'));
let count = 0;
let failed = 0;
let unpaired = 0;
for (const file of files) {
  // Line by line: an export's answers can make a file larger than one string may be.
  for await (const line of createInterface({ input: createReadStream(file), crlfDelay: Infinity })) {
    if (line === '') continue;
    let entry;
    try {
      entry = JSON.parse(line);
    } catch {
      failed += 1;
      count += 1;
      console.log(`${file}: not a JSON line: ${JSON.stringify(line.slice(0, 80))}`);
      continue;
    }
    const { request, answer } = entry;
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
if (count === 0) console.error(`check-answers: no recorded answers in ${args.join(' ')}: run ${recorder} first`);
process.exit(failed > 0 || count === 0 ? 1 : 0);
