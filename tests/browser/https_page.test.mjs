// The settings page over HTTPS in headless Chromium that trusts the device CA the way an
// administrator's browser does: the CA in the NSS database of the browser's own home (made
// with certutil), no flag that turns certificate checks off. A browser without it is refused.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Host, SetAside, launchChromium, run, scratchDir, waitFor } from './support.mjs';

const ROOT = process.env.VEXO_ROOT;
const BUILD_DIR = process.env.VEXO_BUILD_DIR;
const WAIT_MS = 20000;

let dir;
let host;
let tlsPort;
let keysAside;
let keys;

// Chromium with HOME at `home` (where it reads ~/.pki/nssdb), reaching nothing beyond loopback.
function launch(home) {
  return launchChromium({ ...process.env, HOME: home });
}

// A home whose NSS database trusts `ca` (nothing when null) as a CA for web servers.
function homeTrusting(name, ca) {
  const home = path.join(dir, name);
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  let r = run(['certutil', '-N', '-d', `sql:${db}`, '--empty-password']);
  assert.equal(r.status, 0, `certutil -N: ${r.output}`);
  if (ca) {
    r = run(['certutil', '-A', '-d', `sql:${db}`, '-n', 'device CA', '-t', 'C,,', '-i', ca]);
    assert.equal(r.status, 0, `certutil -A: ${r.output}`);
  }
  return home;
}

before(async () => {
  assert.ok(ROOT && BUILD_DIR, 'VEXO_ROOT and VEXO_BUILD_DIR are set by CTest');
  dir = scratchDir(BUILD_DIR, 'https.');
  // A fresh device's keys directory: the host makes the CA and its server certificate there.
  keys = path.join(ROOT, 'usr/vexo/etc/vexosyslog/keys');
  keysAside = new SetAside(keys);
  fs.mkdirSync(keys, { mode: 0o700 });
  const tlsPortFile = path.join(dir, 'tls.port');
  host = new Host(ROOT, dir, ['--tls-listen', '127.0.0.1:0', '--tls-port-file', tlsPortFile,
    '--tls-dir', keys,
    '--mkcert', path.join(ROOT, 'usr/vexo/syslog/scripts/cert/mkcert.sh')]);
  await host.start();
  tlsPort = await waitFor(() => {
    const text = fs.existsSync(tlsPortFile) ? fs.readFileSync(tlsPortFile, 'utf8') : '';
    return text.endsWith('\n') ? text.trim() : '';
  }, WAIT_MS, 'the HTTPS port');
});

after(async () => {
  if (host) await host.stop();
  if (keysAside) keysAside.restore();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a browser that trusts the device CA opens the page over HTTPS without a warning, with HSTS', async () => {
  // The CA as the page hands it out: the "download" method.
  const response = await fetch(`${host.base}/webapi/entry`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ api: 'VEXO.Core.SyslogClient.CA', version: 1, method: 'download', params: {} }),
  });
  assert.equal(response.status, 200);
  const ca = path.join(dir, 'device-ca.crt');
  fs.writeFileSync(ca, Buffer.from(await response.arrayBuffer()));
  assert.equal(fs.readFileSync(ca, 'utf8'), fs.readFileSync(path.join(keys, 'ca.crt'), 'utf8'));

  const browser = await launch(homeTrusting('trusting', ca));
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(WAIT_MS);
    for (const name of ['localhost', '127.0.0.1']) {
      const reply = await page.goto(`https://${name}:${tlsPort}/`);
      assert.equal(reply.status(), 200, name);
      assert.match(reply.headers()['strict-transport-security'] || '', /^max-age=\d+/, name);
      const security = await reply.securityDetails();
      assert.ok(security && String(security.protocol).startsWith('TLS'), name);
      await page.locator('#download').waitFor();
    }
  } finally {
    await browser.close();
  }
});

test('a browser that does not trust the device CA is refused', async () => {
  const browser = await launch(homeTrusting('untrusting', null));
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(WAIT_MS);
    await assert.rejects(page.goto(`https://localhost:${tlsPort}/`), /ERR_CERT_AUTHORITY_INVALID/);
  } finally {
    await browser.close();
  }
});
