// Runs the test files one after another (the browser tests share the machine's cores and
// start services of their own), each with a time limit, and reports a line per test with
// the failures in full. Through the runner's API rather than its command line, because Debian 12's node
// (18.x) has neither --test-concurrency nor --test-timeout.
//   usage: node lib/run-tests.mjs [FILE...]   (default: test/*.test.mjs)
import { readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { run } from 'node:test';
import { fileURLToPath } from 'node:url';
import { inspect } from 'node:util';

const testDir = resolve(dirname(fileURLToPath(import.meta.url)), '../test');
const files =
  process.argv.length > 2
    ? process.argv.slice(2).map((f) => resolve(f))
    : readdirSync(testDir)
        .filter((f) => f.endsWith('.test.mjs'))
        .sort()
        .map((f) => join(testDir, f));
if (files.length === 0) {
  console.error(`run-tests: no test files in ${testDir}`);
  process.exit(1);
}

// The limit is for a whole file and guards against a hang: the longest file takes about 80 s
// on a quiet machine and well over 120 s on a loaded two-core one.
const stream = run({ files, concurrency: 1, timeout: Number(process.env.STATION_TEST_TIMEOUT_MS ?? 600000) });
stream.on('test:fail', (event) => {
  // A todo test may fail without failing the run, as with `node --test`.
  if (!event.todo) process.exitCode = 1;
});

// One line per test, indented by its nesting; a failure with its error; what the test
// files print, as they print it.
async function* report(events) {
  for await (const { type, data } of events) {
    const indent = '  '.repeat(data?.nesting ?? 0);
    if (type === 'test:pass') {
      yield `${indent}✔ ${data.name} (${data.details?.duration_ms ?? 0}ms)\n`;
    } else if (type === 'test:fail') {
      const error = data.details?.error;
      const text = inspect(error?.cause ?? error).replace(/\n/g, `\n${indent}  `);
      yield `${indent}✖ ${data.name}${data.todo ? ' # TODO' : ''}\n${indent}  ${text}\n`;
    } else if (type === 'test:diagnostic') {
      yield `${indent}ℹ ${data.message}\n`;
    } else if (type === 'test:stdout' || type === 'test:stderr') {
      yield data.message;
    }
  }
}
stream.compose(report).pipe(process.stdout);
