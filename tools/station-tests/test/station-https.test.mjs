// The station page over HTTPS in Chromium: the station serves a certificate from a CA this
// test makes (the openssl command); a browser that trusts the station's key loads the page
// and its API answers, one that does not is refused the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, logInPage, startStation } from '../lib/harness.mjs';
import { screenshot } from '../lib/page.mjs';

let pki, station;

// A CA of the test's own and the station's certificate from it; gives the files and the
// base64 SHA-256 of the station key's SubjectPublicKeyInfo (what Chromium is told to trust).
function makePki() {
  const dir = mkdtempSync(join(tmpdir(), 'kelpo-station-pki-'));
  const sh = (script) =>
    execFileSync('bash', ['-c', `set -euo pipefail; cd '${dir}'; ${script}`], { encoding: 'utf8' });
  sh(`
    gen() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "$@" 2>/dev/null; }
    gen -x509 -keyout ca.key -out ca.pem -days 2 -subj "/CN=Station browser test CA"
    gen -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \\
      -out server.pem 2>/dev/null
    chmod 600 server.key`);
  const spki = sh(
    'openssl x509 -in server.pem -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64',
  ).trim();
  return {
    dir,
    spki,
    tls: { cert: join(dir, 'server.pem'), key: join(dir, 'server.key'), ca: join(dir, 'ca.pem') },
  };
}

before(async () => {
  pki = makePki();
  station = await startStation({ tls: pki.tls });
});

after(async () => {
  await station?.stop();
  station?.cleanup();
  if (pki) rmSync(pki.dir, { recursive: true, force: true });
});

test('https: the page loads and reads the server in a browser that trusts the station key', async () => {
  assert.ok(station.url.startsWith('https://127.0.0.1:'));
  const browser = await launchBrowser({ args: [`--ignore-certificate-errors-spki-list=${pki.spki}`] });
  try {
    const page = await browser.context.newPage();
    await logInPage(page, station);
    const health = page.waitForResponse((r) => r.url().endsWith('/api/health'));
    const main = await page.goto(station.url);
    assert.equal(main.status(), 200);
    assert.equal(new URL(page.url()).protocol, 'https:');
    // The page's own request to the server, over the same HTTPS origin.
    const answer = await health;
    assert.equal(answer.status(), 200);
    assert.equal((await answer.json()).status, 'OK');
    const security = await main.securityDetails();
    assert.ok(['TLS 1.2', 'TLS 1.3'].includes(security.protocol), security.protocol);
    await page.locator('#scan-form').waitFor();
    await screenshot(page, 'station-https');
  } finally {
    await browser.close();
  }
});

test('https: a browser that does not trust the station CA is refused the page', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await assert.rejects(page.goto(station.url), /ERR_CERT_AUTHORITY_INVALID/);
  } finally {
    await browser.close();
  }
});
