// Runs the test files one after another (the browser tests share the machine's cores and
// start services of their own), each with a time limit, and reports them as `node --test`
// does. Through the runner's API rather than its command line, because Debian 12's node
// (18.x) has neither --test-concurrency nor --test-timeout.
//   usage: node lib/run-tests.mjs [FILE...]   (default: test/*.test.mjs)
import { readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { run } from 'node:test';
import { spec as Spec } from 'node:test/reporters';
import { fileURLToPath } from 'node:url';

const testDir = resolve(dirname(fileURLToPath(import.meta.url)), '../test');
const files = process.argv.length > 2
  ? process.argv.slice(2).map((f) => resolve(f))
  : readdirSync(testDir).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => join(testDir, f));
if (files.length === 0) {
  console.error(`run-tests: no test files in ${testDir}`);
  process.exit(1);
}

const stream = run({ files, concurrency: 1, timeout: Number(process.env.STATION_TEST_TIMEOUT_MS ?? 120000) });
stream.on('test:fail', (event) => {
  // A todo test may fail without failing the run, as with `node --test`.
  if (!event.todo) process.exitCode = 1;
});
stream.compose(new Spec()).pipe(process.stdout);
