// What each destination's records carry (time stamps, facility, host name, record numbers,
// the largest record, the source address), set in the page's forms as an administrator would,
// against the staged host and real receivers (rsyslogd on TCP, a UDP socket): what is stored
// (the configuration's "get"), what arrived (the receivers' host name, facility, numbers,
// length and source),
// a refusal at its field naming the destination, the unsaved mark, and a change made elsewhere;
// each state at 1280x800 and 360x740, light and dark, with axe-core.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';

import {
  Host, Receiver, SetAside, checkPageForms, launchChromium, noteScriptProblems, openssl, run, scratchDir,
  stopForwardingInstance, waitFor,
} from './support.mjs';

const ROOT = process.env.VEXO_ROOT;
const BUILD_DIR = process.env.VEXO_BUILD_DIR;
const CLIENT = 'VEXO.Core.SyslogClient';
const DESTINATIONS = 'VEXO.Core.SyslogForward.Destinations';
const CONFIG = 'VEXO.Core.SyslogForward.Config';
const ENTRY = '**/webapi/entry';
const INPUT_SOCKET = path.join(ROOT || '', 'run/vexosyslog/input.sock');
const WAIT_MS = 20000;
// A status read (every 10 s) and a restarted instance's first record come within this.
const STATE_MS = 60000;

let dir;
let host;
let browser;
let page;
let asides = [];
const rx = {};
const problems = [];
let sequence = 0;

before(async () => {
  assert.ok(ROOT && BUILD_DIR, 'VEXO_ROOT and VEXO_BUILD_DIR are set by CTest');
  dir = scratchDir(BUILD_DIR, 'wire.');
  asides = ['etc/vexosyslog/client.conf', 'etc/vexosyslog/destinations.conf', 'var/lib/vexosyslog/queue',
    'etc/vexosyslog/tls', 'usr/vexo/etc/vexosyslog/client_keys']
    .map((p) => new SetAside(path.join(ROOT, p)));
  host = new Host(ROOT, dir);
  await host.start();
  for (const name of ['a', 'b']) {
    fs.mkdirSync(path.join(dir, name));
    rx[name] = new Receiver(path.join(dir, name));
    await rx[name].start();
  }
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  page.on('dialog', (dialog) => dialog.accept());
  noteScriptProblems(page, problems);
  assert.equal((await host.call(CLIENT, 'set', {
    enable: true, server: '127.0.0.1', port: rx.a.port, protocol: 'tcp', ssl: false, format: 'bsd',
  })).success, true);
  await page.goto(`${host.base}/`);
  await page.waitForSelector('#token-dialog[open]');
  await page.fill('#token', host.token);
  await page.press('#token', 'Enter');
  await page.waitForSelector('body[data-ready="true"]');
});

after(async () => {
  try {
    if (host && host.base) {
      const listed = await host.call(DESTINATIONS, 'list');
      const others = listed.success ? listed.data.destinations.filter((d) => d.id !== 1) : [];
      for (const d of others) await host.call(DESTINATIONS, 'remove', { id: d.id, drop_waiting: true });
      await host.call(CLIENT, 'set', { enable: false });
    }
  } catch {
    // the host is gone; the instance is stopped by its pid below
  }
  stopForwardingInstance(ROOT);
  if (browser) await browser.close();
  for (const r of Object.values(rx)) await r.stop();
  if (host) await host.stop();
  for (const aside of asides.reverse()) aside.restore();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(problems, []);
});

const text = (selector) => page.textContent(selector);
const visible = (selector) => page.isVisible(selector);

// The text of a region once an outcome is there ("Saving…" is the wait).
async function saidIn(id) {
  await page.waitForFunction((i) => !/^$|…$/.test(document.getElementById(i).textContent.trim()), id);
  return text(`#${id}`);
}

// Destination `id` as the whole configuration holds it.
async function stored(id) {
  const reply = await host.call(CONFIG, 'get');
  assert.ok(reply.success, JSON.stringify(reply));
  return reply.data.destinations.find((d) => d.id === id);
}

const wireOf = (d) => ({
  time_zone: d.time_zone, record_facility: d.record_facility, host_name: d.host_name, host_text: d.host_text,
});

// Numbered records into the device's input until one reaches `receiver` (the instance may be
// restarting with the saved options); that record.
// `receiver` is an rsyslogd Receiver, or a function that finds the record itself. A record
// written into a connection as the instance restarts may be lost: another follows on every
// 25th look (about half a second), not on every one.
async function recordAt(receiver, name, padding = '') {
  let looks = 0;
  return waitFor(() => {
    looks += 1;
    const found = typeof receiver === 'function' ? receiver(name) : receiver.records().find((r) => r.msg.includes(name));
    if (found || (looks - 1) % 25 !== 0) return found;
    sequence += 1;
    const tag = `${name} ${String(sequence).padStart(4, '0')}${padding}`;
    const logged = run(['/usr/bin/logger', '-u', INPUT_SOCKET, '-t', 'wiretest', '-p', 'user.err', tag]);
    assert.equal(logged.status, 0, logged.output);
    return typeof receiver === 'function' ? receiver(name) : receiver.records().find((r) => r.msg.includes(name));
  }, STATE_MS, `a record "${name}" at the receiver`);
}

// One record into the device's input.
function logRecords(name) {
  sequence += 1;
  const logged = run(['/usr/bin/logger', '-u', INPUT_SOCKET, '-t', 'wiretest', '-p', 'user.err',
    `${name} ${String(sequence).padStart(4, '0')}`]);
  assert.equal(logged.status, 0, logged.output);
}

// The page's requests of the configuration's "apply" with their bodies changed by `edit`.
async function editApply(edit) {
  await page.route(ENTRY, (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.api !== CONFIG || body.method !== 'apply') return route.continue();
    edit(body.params);
    return route.continue({ postData: JSON.stringify(body) });
  });
}

test('destination 1\'s form sets what its records carry: judged before sending, stored through the configuration, on the wire', async () => {
  assert.equal(await visible('#wire-group'), true);
  assert.equal(await page.isChecked('#time_zone-local'), true);
  assert.equal(await page.inputValue('#record_facility'), 'kept');
  assert.equal(await page.inputValue('#host_name'), 'device');
  assert.equal(await visible('#host_text'), false);

  await page.check('#time_zone-utc');
  assert.equal(await visible('#unsaved'), true);
  await page.check('#time_zone-local');
  assert.equal(await visible('#unsaved'), false);

  const applies = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/webapi/entry') && JSON.parse(r.postData() || '{}').method === 'apply') applies.push(r);
  });
  await page.check('#time_zone-utc');
  await page.selectOption('#record_facility', 'local5');
  await page.selectOption('#host_name', 'fixed');
  assert.equal(await visible('#host_text'), true);
  await page.fill('#host_text', 'nas 01');
  await page.click('#save');
  assert.equal(await saidIn('alert'), 'Some values need attention; nothing was sent.');
  assert.equal(await page.getAttribute('#host_text', 'aria-invalid'), 'true');
  assert.match(await text('#host_text-error'), /^Enter a name such as logs\.example\.com/);
  assert.equal(applies.length, 0);
  await checkPageForms(page, 'destination 1\'s fixed host name refused at the page');

  await page.fill('#host_text', 'nas-01.example.net');
  await page.click('#save');
  assert.equal(await saidIn('message'), 'Saved. Forwarding is on.');
  assert.deepEqual(wireOf(await stored(1)), {
    time_zone: 'utc', record_facility: 'local5', host_name: 'fixed', host_text: 'nas-01.example.net',
  });
  // The syslog client's own settings answer as they always did.
  assert.deepEqual(Object.keys((await host.call(CLIENT, 'get')).data).sort(),
    ['app_filter', 'enable', 'format', 'level_filter', 'port', 'protocol', 'server', 'ssl']);
  assert.equal(await visible('#unsaved'), false);
  assert.equal(await page.inputValue('#host_text'), 'nas-01.example.net');
  await page.waitForFunction(() => document.querySelector('#dest-row-1 .dest-carries')?.textContent
    === 'time stamps in UTC, facility local5, host name nas-01.example.net');
  const record = await recordAt(rx.a, 'destination one carries');
  assert.equal(record.host, 'nas-01.example.net');
  assert.equal(record.facility, 'local5');
  assert.equal(record.severity, 'err');
  await checkPageForms(page, 'destination 1 saved with its wire options');
});

test('a refusal of destination 1\'s option by the device is marked at its field, naming destination 1', async () => {
  // The page judges as the device does; the device's own refusal is made by changing the request.
  await editApply((params) => { params.destinations[0].host_text = 'nas 02'; });
  await page.fill('#host_text', 'nas-02.example.net');
  await page.click('#save');
  assert.equal(await saidIn('alert'), 'The other settings were saved, but not "Name to send" of destination 1: the device says it must be a host name or an address when host_name is fixed.');
  assert.equal(await page.getAttribute('#host_text', 'aria-invalid'), 'true');
  assert.equal(await text('#host_text-error'), 'Must be a host name or an address when host_name is fixed.');
  await page.unrouteAll({ behavior: 'wait' });
  assert.equal((await stored(1)).host_text, 'nas-01.example.net');
  // What was refused stays in the form, unsaved.
  assert.equal(await page.inputValue('#host_text'), 'nas-02.example.net');
  assert.equal(await visible('#unsaved'), true);
  await checkPageForms(page, 'destination 1\'s option refused by the device');
});

test('another client\'s change of destination 1\'s options: shown over unsaved edits, filled in without them', async () => {
  const changed = await host.call(CONFIG, 'apply', { state: 'merged', destinations: [{ id: 1, time_zone: 'local' }] });
  assert.equal(changed.success, true, JSON.stringify(changed));
  await page.waitForSelector('#conflict:not([hidden])', { timeout: STATE_MS });
  assert.deepEqual(await page.$$eval('#conflict-changes li', (items) => items.map((i) => i.textContent)),
    ['Time stamps: UTC before, The device\'s local time now.']);
  await page.click('#conflict-reload');
  assert.match(await saidIn('message'), /^Loaded the settings the device has now/);
  assert.equal(await page.isChecked('#time_zone-local'), true);
  assert.equal(await page.inputValue('#host_text'), 'nas-01.example.net');
  assert.equal(await visible('#unsaved'), false);

  const again = await host.call(CONFIG, 'apply', { state: 'merged', destinations: [{ id: 1, record_facility: 'kept' }] });
  assert.equal(again.success, true, JSON.stringify(again));
  await page.waitForFunction(() => document.getElementById('record_facility').value === 'kept', null, { timeout: STATE_MS });
  assert.match(await text('#message'), /^Destination 1 was changed in another tab or by another client/);
  await page.waitForFunction(() => document.querySelector('#dest-row-1 .dest-carries')?.textContent
    === 'host name nas-01.example.net', null, { timeout: STATE_MS });
});

test('a further destination\'s form sets what its records carry; the device\'s refusal is marked at its field', async () => {
  await page.click('#dest-add');
  await page.fill('#dest-server', '127.0.0.1');
  await page.fill('#dest-port', String(rx.b.port));
  await page.check('#dest-transport-tcp');
  await page.check('#dest-time_zone-utc');
  await page.selectOption('#dest-record_facility', 'local2');
  await page.selectOption('#dest-host_name', 'fixed');
  await page.fill('#dest-host_text', 'archive-feed.example.net');
  await page.click('#dest-save');
  assert.match(await saidIn('dest-message'), /^Saved: destination 2 is 127\.0\.0\.1 port \d+ \(TCP, BSD\)\./);
  assert.deepEqual(wireOf(await stored(2)), {
    time_zone: 'utc', record_facility: 'local2', host_name: 'fixed', host_text: 'archive-feed.example.net',
  });
  assert.equal(await text('#dest-row-2 .dest-carries'), 'time stamps in UTC, facility local2, host name archive-feed.example.net');
  assert.equal(await visible('#dest-unsaved'), false);
  const record = await recordAt(rx.b, 'destination two carries');
  assert.equal(record.host, 'archive-feed.example.net');
  assert.equal(record.facility, 'local2');

  await editApply((params) => { params.destinations[0].record_facility = 'local9'; });
  await page.selectOption('#dest-record_facility', 'local4');
  await page.click('#dest-save');
  assert.equal(await saidIn('dest-alert'), 'Not saved. The device refused "Facility" of destination 2: must be kept, local0, local1, local2, local3, local4, local5, local6 or local7.');
  assert.equal(await page.getAttribute('#dest-record_facility', 'aria-invalid'), 'true');
  assert.match(await text('#dest-record_facility-error'), /^Must be kept, local0/);
  await page.unrouteAll({ behavior: 'wait' });
  assert.equal((await stored(2)).record_facility, 'local2');
  assert.equal(await visible('#dest-unsaved'), true);
  await checkPageForms(page, 'a further destination\'s option refused by the device');

  // Back to what the device has always sent: the row says nothing more of it.
  await page.selectOption('#dest-record_facility', 'kept');
  await page.check('#dest-time_zone-local');
  await page.selectOption('#dest-host_name', 'device');
  assert.equal(await visible('#dest-host_text'), false);
  await page.click('#dest-save');
  assert.match(await saidIn('dest-message'), /^Saved: destination 2 is/);
  assert.deepEqual(wireOf(await stored(2)), {
    time_zone: 'local', record_facility: 'kept', host_name: 'device', host_text: 'archive-feed.example.net',
  });
  assert.equal(await page.$('#dest-row-2 .dest-carries'), null);
  await checkPageForms(page, 'a further destination back to the defaults');
});

test('record numbers, the largest record and the source address: judged at the page, refused by the device at their field, on the wire', async () => {
  await page.click('#dest-edit-2');
  await page.check('#dest-sequence');
  await page.fill('#dest-source_address', '127.0.0.1');
  await page.click('#dest-save');
  assert.equal(await saidIn('dest-alert'), 'Some values of destination 2 need attention; nothing was sent.');
  assert.equal(await text('#dest-sequence-error'), 'Record numbers need the IETF format: a BSD record has no structured data.');
  assert.equal(await text('#dest-source_address-error'), 'A source address is for UDP only: the device binds no TCP or TLS connection to one.');
  await checkPageForms(page, 'record numbers and a source address refused at the page');

  await page.check('#dest-format-ietf');
  await page.fill('#dest-source_address', '');
  await page.fill('#dest-max_record_bytes', '480');
  await page.click('#dest-save');
  assert.match(await saidIn('dest-message'), /^Saved: destination 2 is 127\.0\.0\.1 port \d+ \(TCP, IETF\)\./);
  const two = await stored(2);
  assert.deepEqual([two.sequence, two.max_record_bytes, two.source_address], [true, 480, '']);
  assert.equal(await text('#dest-row-2 .dest-carries'), 'numbered, at most 480 bytes a record');
  const long = await recordAt(rx.b, 'destination two cut', ` ${'x'.repeat(1000)}`);
  assert.match(long.raw, /\[meta sequenceId="\d+"\]\[vexo@32473 instance="[0-9a-f]{16}"\]/);
  assert.ok(Buffer.byteLength(long.raw) <= 480 && long.raw.length > 400, `${Buffer.byteLength(long.raw)} bytes arrived`);
  await page.waitForFunction(() => /cut to the largest record$/.test(document.querySelector('#dest-row-2 .dest-lost').textContent),
    null, { timeout: STATE_MS });

  // A UDP destination whose source address the device does not hold: refused by the device.
  const udp = dgram.createSocket('udp4');
  const got = [];
  udp.on('message', (m, peer) => got.push({ text: m.toString(), from: peer.address }));
  await new Promise((resolve) => udp.bind(0, '127.0.0.1', resolve));
  try {
    await page.click('#dest-add');
    await page.fill('#dest-server', '127.0.0.1');
    await page.fill('#dest-port', String(udp.address().port));
    await page.fill('#dest-source_address', '192.0.2.77');
    await page.click('#dest-save');
    assert.equal(await saidIn('dest-alert'), 'Not saved. The device refused "Source address" of the new destination: 192.0.2.77 is not one of the device\'s addresses.');
    assert.equal(await page.getAttribute('#dest-source_address', 'aria-invalid'), 'true');
    await checkPageForms(page, 'a source address the device does not hold');
    await page.fill('#dest-source_address', '127.0.0.1');
    await page.click('#dest-save');
    assert.match(await saidIn('dest-message'), /^Saved: destination 3 is 127\.0\.0\.1 port \d+ \(UDP, BSD\)\./);
    assert.equal((await stored(3)).source_address, '127.0.0.1');
    assert.equal(await text('#dest-row-3 .dest-carries'), 'from 127.0.0.1');
    const datagram = await recordAt((name) => got.find((g) => g.text.includes(name)), 'destination three from');
    assert.equal(datagram.from, '127.0.0.1');
  } finally {
    udp.close();
  }
});

// A CA of the test's own (`name`.crt, `name`.key) under the scratch directory.
function makeCa(name) {
  const made = openssl(dir, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', path.join(dir, `${name}.key`), '-out', path.join(dir, `${name}.crt`), '-days', '2',
    '-subj', `/CN=${name} of the wire test`, '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign']);
  assert.equal(made.status, 0, made.output);
}

test('TLS per destination: its own CA uploaded at its form, a permitted name that the certificate lacks, a pinned certificate', async () => {
  makeCa('client-ca');
  makeCa('own-ca');
  const req = openssl(dir, ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', path.join(dir, 'server.key'), '-out', path.join(dir, 'server.csr'), '-subj', '/CN=collector.example.net']);
  assert.equal(req.status, 0, req.output);
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=DNS:collector.example.net\n');
  const signed = openssl(dir, ['x509', '-req', '-in', path.join(dir, 'server.csr'), '-CA', path.join(dir, 'own-ca.crt'),
    '-CAkey', path.join(dir, 'own-ca.key'), '-CAcreateserial', '-days', '2', '-extfile', path.join(dir, 'server.ext'),
    '-out', path.join(dir, 'server.crt')]);
  assert.equal(signed.status, 0, signed.output);
  const serverCert = fs.readFileSync(path.join(dir, 'server.crt'), 'utf8');
  const fingerprint = `SHA256:${new crypto.X509Certificate(serverCert).fingerprint256}`;
  // The collector: a TLS server that keeps what each connection sends.
  let received = '';
  const server = tls.createServer({ key: fs.readFileSync(path.join(dir, 'server.key')), cert: serverCert }, (socket) => {
    socket.on('data', (chunk) => { received += chunk.toString(); });
    socket.on('error', () => {});
  });
  server.on('tlsClientError', () => {});
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const arrived = (name) => received.includes(name);
  try {
    // The syslog client's CA (which did not sign the collector's certificate), as TLS needs one.
    await page.setInputFiles('#ca-file', path.join(dir, 'client-ca.crt'));
    await page.click('#upload');
    assert.match(await saidIn('ca-message'), /was installed/);

    await page.click('#dest-add');
    await page.fill('#dest-server', '127.0.0.1');
    await page.fill('#dest-port', String(server.address().port));
    await page.check('#dest-transport-tls');
    await page.check('#dest-format-ietf');
    assert.equal(await visible('#dest-tls_peers'), true);
    // A new destination's own files are uploaded once it is stored.
    assert.equal(await visible('#dest-tls-files'), false);
    await page.fill('#dest-tls_peers', 'collector.example.net');
    await page.fill('#dest-tls_fingerprints', fingerprint);
    await page.click('#dest-save');
    assert.equal(await text('#dest-tls_fingerprints-error'), 'Pin certificates or name them, not both: the server is checked by one.');
    await page.fill('#dest-tls_peers', '');
    await page.fill('#dest-tls_fingerprints', '');
    await page.click('#dest-save');
    const saved = /^Saved: destination (\d) is 127\.0\.0\.1 port \d+ \(TLS, IETF\)\./.exec(await saidIn('dest-message'));
    assert.ok(saved, await text('#dest-message'));
    const id = Number(saved[1]);
    // Verified against the syslog client's CA, the collector's certificate is refused.
    logRecords('refused by the client ca');
    await page.waitForFunction((n) => /^Certificate error/.test(document.querySelector(`#dest-row-${n} .dest-failure`).textContent),
      id, { timeout: STATE_MS });

    assert.equal(await visible('#dest-tls-files'), true);
    await page.setInputFiles('#dest-tls-ca', path.join(dir, 'server.key'));
    await page.click('#dest-tls-upload');
    assert.match(await saidIn('dest-alert'), new RegExp(`^Not uploaded\\. The device refused its own CA certificate for destination ${id}: `));
    assert.equal(await page.getAttribute('#dest-tls-ca', 'aria-invalid'), 'true');
    await page.setInputFiles('#dest-tls-ca', path.join(dir, 'own-ca.crt'));
    await page.click('#dest-tls-upload');
    assert.equal(await saidIn('dest-message'), `Uploaded: destination ${id} verifies its server with its own CA.`);
    assert.equal((await stored(id)).tls_ca, 'own');
    assert.equal(await page.inputValue('#dest-tls_ca'), 'own');
    await page.waitForFunction(() => /^Its own CA: .*CN ?= ?own-ca of the wire test.*, valid until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\.$/
      .test(document.getElementById('dest-tls-installed').textContent), null, { timeout: STATE_MS });
    assert.equal(await visible('#dest-unsaved'), false);
    await recordAt(() => arrived('verified by its own ca'), 'verified by its own ca');
    assert.equal(await text(`#dest-row-${id} .dest-carries`), 'its own CA');
    await checkPageForms(page, 'a TLS destination with its own CA');

    // A permitted name the certificate does not carry: refused; the pinned certificate: taken.
    await page.fill('#dest-tls_peers', 'other.example.net');
    await page.click('#dest-save');
    assert.match(await saidIn('dest-message'), /^Saved: destination \d is/);
    assert.deepEqual((await stored(id)).tls_peers, ['other.example.net']);
    // The collector is not told apart from a silent one: its row waits, nothing arrives.
    logRecords('not the permitted name');
    await page.waitForSelector(`#dest-row-${id} .dest-state[data-state="waiting"]`, { timeout: STATE_MS });
    assert.equal(arrived('not the permitted name'), false);
    await page.fill('#dest-tls_peers', '');
    await page.fill('#dest-tls_fingerprints', fingerprint.toLowerCase());
    await page.click('#dest-save');
    assert.match(await saidIn('dest-message'), /^Saved: destination \d is/);
    assert.deepEqual((await stored(id)).tls_fingerprints, [fingerprint.toUpperCase().replace(/^SHA256/, 'SHA256')]);
    await recordAt(() => arrived('pinned certificate'), 'pinned certificate');
    assert.equal(await text(`#dest-row-${id} .dest-carries`), 'its own CA, 1 pinned certificate');
    await checkPageForms(page, 'a TLS destination with a pinned certificate');

    // Destination 1 over TLS with the collector's CA as the syslog client's: the names its
    // certificate may carry are set in its form, stored through the configuration API.
    // (The destination above goes, so that what arrives is destination 1's alone.)
    assert.equal((await host.call(DESTINATIONS, 'remove', { id, drop_waiting: true })).success, true);
    await page.setInputFiles('#ca-file', path.join(dir, 'own-ca.crt'));
    await page.click('#upload');
    assert.match(await saidIn('ca-message'), /was installed/);
    await page.fill('#server', '127.0.0.1');
    await page.fill('#port', String(server.address().port));
    await page.check('#transport-tls');
    await page.check('#format-ietf');
    assert.equal(await visible('#tls_peers'), true);
    assert.equal(await page.$('#tls_ca'), null);
    await page.fill('#tls_peers', 'other.example.net');
    await page.click('#save');
    assert.equal(await saidIn('message'), 'Saved. Forwarding is on.');
    assert.deepEqual((await stored(1)).tls_peers, ['other.example.net']);
    logRecords('destination one not its name');
    await page.waitForSelector('#dest-row-1 .dest-state[data-state="waiting"]', { timeout: STATE_MS });
    assert.equal(arrived('destination one not its name'), false);
    await page.fill('#tls_peers', 'collector.example.net');
    await page.click('#save');
    assert.equal(await saidIn('message'), 'Saved. Forwarding is on.');
    assert.deepEqual((await stored(1)).tls_peers, ['collector.example.net']);
    await recordAt(() => arrived('destination one by its name'), 'destination one by its name');
    assert.match(await text('#dest-row-1 .dest-carries'), /server names collector\.example\.net$/);
    await checkPageForms(page, 'destination 1 over TLS with a permitted name');
  } finally {
    server.close();
  }
});
