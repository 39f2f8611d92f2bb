// The table of destinations as an administrator uses it, against the staged host and real
// receivers (rsyslogd on TCP, a UDP socket, a port where nothing listens, a name server of the
// test's own that knows no name), the faults made by stopping them: what each row says against
// what the status, "list" and the receivers have, each state checked at 1280x800 and 360x740,
// light and dark, with axe-core (0 violations) and the page's words (counts, times,
// transports, nothing cut). One host, one browser and one page for the file; each state is
// looked at in the four forms by changing the viewport and the scheme of that page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';

import {
  Host, PrivateResolver, Receiver, SetAside, TlsServer, checkPageForms, closedPort, launchChromium, noteScriptProblems,
  openssl, run, scratchDir, stopForwardingInstance, waitFor,
} from './support.mjs';

const ROOT = process.env.VEXO_ROOT;
const BUILD_DIR = process.env.VEXO_BUILD_DIR;
const CLIENT = 'VEXO.Core.SyslogClient';
const DESTINATIONS = 'VEXO.Core.SyslogForward.Destinations';
const STATUS = 'VEXO.Core.SyslogForward';
const INPUT_SOCKET = path.join(ROOT || '', 'run/vexosyslog/input.sock');
const WAIT_MS = 20000;
// rsyslog reports its figures every few seconds, and a suspended action is retried on its own
// interval: states wait up to this long.
const STATE_MS = 60000;

let dir;
let host;
let resolver;
let browser;
let context;
let page;
let asides = [];
const rx = {};
let udp = null;
const udpGot = [];
const problems = [];
let sequence = 0;

before(async () => {
  assert.ok(ROOT && BUILD_DIR, 'VEXO_ROOT and VEXO_BUILD_DIR are set by CTest');
  dir = scratchDir(BUILD_DIR, 'table.');
  asides = ['etc/vexosyslog/client.conf', 'etc/vexosyslog/destinations.conf', 'var/lib/vexosyslog/queue',
    'usr/vexo/etc/vexosyslog/client_keys'].map((p) => new SetAside(path.join(ROOT, p)));
  // The host and what it starts ask only the test's name server, which knows no name.
  resolver = new PrivateResolver(dir);
  await resolver.start();
  host = new Host(ROOT, dir, [], resolver);
  await host.start();
  for (const name of ['a', 'b', 'c']) {
    fs.mkdirSync(path.join(dir, name));
    rx[name] = new Receiver(path.join(dir, name));
    await rx[name].start();
  }
  udp = dgram.createSocket('udp4');
  udp.on('message', (m) => udpGot.push(m.toString()));
  await new Promise((resolve) => udp.bind(0, '127.0.0.1', resolve));
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  page.on('dialog', (dialog) => dialog.accept());
  noteScriptProblems(page, problems);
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
      others.sort((a, b) => (b.backup_of ? 1 : 0) - (a.backup_of ? 1 : 0));
      for (const d of others) await host.call(DESTINATIONS, 'remove', { id: d.id, drop_waiting: true });
      await host.call(CLIENT, 'set', { enable: false });
    }
  } catch {
    // the host is gone; the instance is stopped by its pid below
  }
  stopForwardingInstance(ROOT);
  if (browser) await browser.close();
  for (const r of Object.values(rx)) await r.stop();
  if (udp) udp.close();
  if (host) await host.stop();
  if (resolver) resolver.stop();
  for (const aside of asides.reverse()) aside.restore();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(problems, []);
});

const text = (selector) => page.textContent(selector);
const checkForms = (what) => checkPageForms(page, what);
const cell = (id, name) => text(`#dest-row-${id} .dest-${name}`);

// Numbered records into the device's input, "NAME 0001" on; their numbers.
function logRecords(name, count) {
  const numbers = [];
  for (let i = 0; i < count; i += 1) {
    sequence += 1;
    numbers.push(sequence);
    const logged = run(['/usr/bin/logger', '-u', INPUT_SOCKET, '-t', 'tabletest', '-p', 'user.err',
      `${name} ${String(sequence).padStart(4, '0')}`]);
    assert.equal(logged.status, 0, logged.output);
  }
  return numbers;
}

// The numbers of the records named `name` that a receiver's messages hold.
const numbersIn = (messages, name) => messages.flatMap((m) => {
  const found = new RegExp(`${name} (\\d{4})`).exec(m);
  return found ? [Number(found[1])] : [];
});

// The one sequence check: every number in `sent` arrived, with at most `missing` absent
// (those written into a connection as it broke); doubles are counted, not refused.
function sequenceCheck(sent, got, missing, what) {
  const absent = sent.filter((n) => !got.includes(n));
  assert.ok(absent.length <= missing, `${what}: ${absent.length} of ${sent.length} records missing (at most ${missing} may be): ${absent.join(',')}`);
  return { absent: absent.length, doubled: got.length - new Set(got).size };
}

async function status() {
  const reply = await host.call(STATUS, 'status');
  assert.ok(reply.success, JSON.stringify(reply));
  return reply.data;
}

async function deviceState(id, probe, what) {
  return waitFor(async () => {
    const s = await status();
    const d = (s.destinations || []).find((x) => x.id === id);
    return d && probe(d) ? d : null;
  }, STATE_MS, `destination ${id} ${what} in the status`);
}

// The page's rows follow the status within its interval; a reload would read it at once, but
// the page is to show it on its own.
async function rowState(id, state) {
  await page.waitForSelector(`#dest-row-${id} .dest-state[data-state="${state}"]`, { timeout: STATE_MS });
}

async function listed() {
  const reply = await host.call(DESTINATIONS, 'list');
  assert.ok(reply.success, JSON.stringify(reply));
  return reply.data.destinations;
}

// The text of a region once an outcome is there ("Saving…" and "Removing…" are the wait).
async function saidIn(id, timeout = WAIT_MS) {
  try {
    await page.waitForFunction((i) => !/^$|…$/.test(document.getElementById(i).textContent.trim()), id, { timeout });
  } catch (err) {
    const regions = await page.$$eval('.message', (els) => els.map((e) => `#${e.id}: ${e.textContent}`).join('\n'));
    throw new Error(`${err.message}\n${regions}`);
  }
  return text(`#${id}`);
}

// The panel (form, progress, outcome) is the row right under destination `id`'s row (or under
// destination 1's settings form), and its outcome within sight of the row.
async function panelUnder(id) {
  const where = await page.evaluate((n) => {
    const panel = document.getElementById('dest-panel-row');
    let before = panel.previousElementSibling;
    if (before && before.id === 'settings-row') before = before.previousElementSibling;
    const rowBox = document.getElementById(`dest-row-${n}`).getBoundingClientRect();
    const panelBox = panel.getBoundingClientRect();
    return { before: before ? before.id : '', gap: panelBox.top - rowBox.bottom };
  }, id);
  assert.equal(where.before, `dest-row-${id}`);
  assert.ok(where.gap >= -1 && where.gap < 5, `the panel is ${where.gap} px below the row`);
}

function destination(fields) {
  return {
    enable: true, format: 'bsd', level_filter: '', app_filter: {}, backup_of: null, ...fields,
  };
}

test('one table: destination 1 a row like the others, each with its target, backup, state and figures in the words of its transport', async () => {
  assert.equal((await host.call(CLIENT, 'set', {
    enable: true, server: '127.0.0.1', port: rx.a.port, protocol: 'tcp', ssl: false, format: 'bsd',
  })).success, true);
  for (const d of [
    destination({ server: '127.0.0.1', port: udp.address().port, transport: 'udp', format: 'ietf' }),
    destination({ server: '127.0.0.1', port: rx.b.port, transport: 'tcp' }),
    destination({
      server: '127.0.0.1', port: rx.c.port, transport: 'tcp', backup_of: 3, time_zone: 'utc', record_facility: 'local3',
    }),
  ]) assert.equal((await host.call(DESTINATIONS, 'set', { destination: d })).success, true);
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.deepEqual(await page.$$eval('#dest-list tr.dest', (rows) => rows.map((r) => r.id)),
    ['dest-row-1', 'dest-row-2', 'dest-row-3', 'dest-row-4']);
  assert.equal(await cell(1, 'target'), `127.0.0.1 port ${rx.a.port}TCP, BSD`);
  assert.equal(await cell(2, 'target'), `127.0.0.1 port ${udp.address().port}UDP, IETF`);
  // What a destination's records carry is said in its target where it is not the defaults.
  assert.equal(await cell(4, 'target'), `127.0.0.1 port ${rx.c.port}TCP, BSDtime stamps in UTC, facility local3`);
  assert.equal(await cell(4, 'backup'), 'Destination 3');
  assert.equal(await cell(3, 'backup'), 'None');
  // Destination 1 has no Remove; its form is under its row.
  assert.equal(await page.$('#dest-remove-1'), null);
  assert.equal(await page.evaluate(() => document.getElementById('settings').closest('tr').previousElementSibling.id), 'dest-row-1');

  const sent = logRecords('first', 5);
  await waitFor(() => numbersIn(rx.a.records().map((r) => r.msg), 'first').length >= 5, WAIT_MS, 'destination 1\'s records');
  await waitFor(() => numbersIn(udpGot, 'first').length >= 5, WAIT_MS, 'destination 2\'s records');
  sequenceCheck(sent, numbersIn(rx.b.records().map((r) => r.msg), 'first'), 0, 'destination 3');
  await deviceState(3, (d) => d.state === 'forwarding' && d.delivery.forwarded >= 5, 'forwarding 5');
  await deviceState(2, (d) => d.delivery.forwarded >= 5, 'with 5 sent');
  await rowState(3, 'forwarding');
  await rowState(4, 'standby');
  await page.waitForFunction(() => /^[5-9]|^\d\d/.test(document.querySelector('#dest-row-2 .dest-passed').textContent));
  assert.match(await cell(1, 'passed'), /^\d+ records? handed to the connection$/);
  assert.match(await cell(2, 'passed'), /^\d+ records sent; UDP cannot know whether they arrived$/);
  assert.match(await cell(3, 'passed'), /^\d+ records handed to the connection$/);
  assert.equal(await text('#dest-row-4 .dest-word'), 'Standby');
  assert.equal(await text('#dest-row-4 .dest-reason'), 'Destination 3 takes the records.');
  assert.equal(await cell(3, 'waiting'), '0 records');
  assert.equal(await cell(3, 'failure'), 'None');
  assert.match(await text('#dest-counted'), /^Passed on, waiting and lost are counted since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, when forwarding last started\. Over TCP and TLS, what a connection held when it broke is lost uncounted: only RELP's server confirms what it took\.$/);
  await checkForms('the table with four destinations');
  if (process.env.VEXO_SCREENSHOT) await page.screenshot({ path: process.env.VEXO_SCREENSHOT, fullPage: true });
});

test('UDP\'s receiver gone: its row never says delivered, and its test says the port is unreachable, at the row', async () => {
  udp.close();
  udp = null;
  logRecords('udp gone', 2);
  await page.click('#dest-test-2');
  const alert = await saidIn('dest-alert');
  assert.match(alert, /^Destination 2 at 127\.0\.0\.1 port \d+ \(UDP, IETF\): The test record was not sent\. Failing step/);
  assert.match(alert, /Failing step: connection refused \(the port is unreachable\)\./);
  await panelUnder(2);
  assert.match(await cell(2, 'passed'), /sent; UDP cannot know whether they arrived$/);
  await checkForms('a failed UDP test');
});

test('a primary\'s receiver stopped: its row says its backup takes the records, and the backup has them', async () => {
  const beforeStop = numbersIn(rx.b.records().map((r) => r.msg), 'first');
  await rx.b.stop();
  // The first records after the stop find the connection broken; the next go to the backup.
  let sent = [];
  await waitFor(() => {
    sent = sent.concat(logRecords('away', 1));
    return numbersIn(rx.c.records().map((r) => r.msg), 'away').length > 0;
  }, STATE_MS, 'records at the backup');
  sent = sent.concat(logRecords('away', 3));
  await waitFor(() => numbersIn(rx.c.records().map((r) => r.msg), 'away').includes(sent[sent.length - 1]), WAIT_MS, 'the last record at the backup');
  const got = numbersIn(rx.c.records().map((r) => r.msg), 'away');
  // Those written into the broken connection are lost (at most the retries before the switch).
  sequenceCheck(sent.slice(-3), got, 0, 'the backup, once it took over');
  assert.equal(beforeStop.length, 5);
  await deviceState(4, (d) => d.state === 'taking over', 'taking over');
  await rowState(4, 'taking over');
  await rowState(3, 'away');
  assert.equal(await text('#dest-row-3 .dest-word'), 'Backed up');
  assert.equal(await text('#dest-row-3 .dest-reason'), 'The server does not take records; its backup, destination 4, takes them.');
  assert.equal(await cell(3, 'waiting'), '0 records');
  assert.notEqual(await cell(3, 'failure'), 'None');
  assert.match(await cell(3, 'failure'), /, since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
  await checkForms('a primary away, its backup taking over');
});

test('a save changes only its row: the other rows stay as they were, in place, never "Not known"', async () => {
  await page.evaluate(() => {
    window.rowsBefore = [1, 3, 4].map((n) => document.getElementById(`dest-row-${n}`));
    window.notKnown = [];
    new MutationObserver(() => {
      document.querySelectorAll('#dest-list tr.dest').forEach((tr) => {
        if (tr.id !== 'dest-row-2' && /Not known/.test(tr.textContent)) window.notKnown.push(tr.id);
      });
    }).observe(document.getElementById('dest-list'), { subtree: true, childList: true, characterData: true });
  });
  await page.click('#dest-edit-2');
  await panelUnder(2);
  await page.check('#dest-format-bsd');
  // Row 4's place under the panel of row 2: the panel's own words may grow as the save's
  // outcome follows the status (that is row 2's part); no other row may move.
  const top = () => page.evaluate(() => document.getElementById('dest-row-4').getBoundingClientRect().top
    - document.getElementById('dest-panel-row').getBoundingClientRect().bottom);
  await page.click('#dest-save');
  assert.match(await saidIn('dest-message'), /^Saved: destination 2 is 127\.0\.0\.1 port \d+ \(UDP, BSD\)\./);
  const after = await top();
  // The next status read comes and goes: nothing moves.
  const reads = await page.evaluate(() => performance.getEntriesByType('resource').length);
  await page.waitForFunction((n) => performance.getEntriesByType('resource').length > n + 1, reads, { timeout: STATE_MS });
  assert.equal(await top(), after);
  assert.deepEqual(await page.evaluate(() => window.rowsBefore.map((tr) => tr.isConnected)), [true, true, true]);
  assert.deepEqual(await page.evaluate(() => window.notKnown), []);
  assert.equal((await listed()).find((d) => d.id === 2).format, 'bsd');
  await checkForms('destination 2 saved, its form open at its row');
});

test('a save that does not get through turns into a warning with the reason and the test to run', async () => {
  const closed = await closedPort();
  await page.click('#dest-edit-3');
  await page.fill('#dest-port', String(closed));
  await page.click('#dest-save');
  assert.match(await saidIn('dest-message'), /^Saved: destination 3 is 127\.0\.0\.1 port \d+ \(TCP, BSD\)\.$/);
  await waitFor(async () => {
    logRecords('closed', 1);
    return (await page.textContent('#dest-alert')).includes('does not forward');
  }, STATE_MS, 'the save\'s warning');
  const alert = await text('#dest-alert');
  assert.match(alert, /^Saved: destination 3 is .+\. But destination 3 does not forward: its server does not take records/);
  assert.match(alert, /Use "Send a test record" \(Test in its row\) to see why\.$/);
  assert.equal(await text('#dest-message'), '');
  await panelUnder(3);
  await checkForms('a save whose server is away');
});

test('removing a destination with records waiting says how many will be dropped, and that they were', async () => {
  // Destination 3 is stuck on the closed port; its backup is taken away so that they wait.
  assert.equal((await host.call(DESTINATIONS, 'remove', { id: 4 })).success, true);
  await page.waitForSelector('#dest-row-4', { state: 'detached', timeout: STATE_MS });
  logRecords('waiting', 6);
  const waiting = await deviceState(3, (d) => d.delivery.waiting >= 6, 'with 6 waiting');
  await page.waitForFunction(() => /^([6-9]|\d\d+) records$/.test(document.querySelector('#dest-row-3 .dest-waiting').textContent), null, { timeout: STATE_MS });
  await page.click('#dest-remove-3');
  const question = await text('#dest-confirm-text-3');
  assert.match(question, /^Remove destination 3\? .+ (\d+) records that wait for it now will be dropped\.$/);
  assert.ok(Number(/ (\d+) records that wait/.exec(question)[1]) >= waiting.delivery.waiting - 6);
  await checkForms('the removal\'s question');
  await page.click('#dest-confirm-remove-3');
  const removed = /^Removed destination 3: nothing more is sent to .+\. (\d+) records that waited for it were dropped\.$/
    .exec(await saidIn('dest-message'));
  assert.ok(removed, await text('#dest-message'));
  assert.deepEqual((await listed()).map((d) => d.id), [1, 2]);
  // The device counted them in its losses, as the page's status says once it reads it again.
  const dropped = Number(removed[1]);
  assert.ok(dropped >= 6, `${dropped} dropped`);
  assert.equal((await status()).losses.removed_dropped, dropped);
  await page.waitForFunction((n) => [...document.querySelectorAll('#status-detail li')]
    .some((li) => li.textContent.includes(`, ${n} dropped with a removed destination).`)), dropped, { timeout: STATE_MS });
});

test('the switch of all forwarding stops every destination and starts them again', async () => {
  assert.equal(await text('#all-state'), 'Forwarding is on for destinations 1, 2.');
  await page.click('#all-toggle');
  assert.equal(await saidIn('all-message', STATE_MS), 'Stopped: destinations 1, 2 switched off; nothing is forwarded now.');
  assert.deepEqual((await listed()).map((d) => d.enable), [false, false]);
  assert.equal(await text('#all-state'), 'Forwarding is off for every destination.');
  assert.equal(await text('#all-toggle'), 'Start all forwarding');
  // Destination 1's form shows its switch off, with nothing unsaved.
  assert.equal(await page.isChecked('#enable'), false);
  assert.equal(await page.isVisible('#unsaved'), false);
  await deviceState(1, (d) => d.state === 'off', 'off');
  await deviceState(2, (d) => d.state === 'off', 'off');
  await checkForms('every destination stopped');
  await page.click('#all-toggle');
  assert.equal(await saidIn('all-message', STATE_MS), 'Started: destinations 1, 2 switched on.');
  assert.deepEqual((await listed()).map((d) => d.enable), [true, true]);
});

test('"Backup of" names destination 1 as it was just saved', async () => {
  await page.fill('#port', String(rx.c.port));
  await page.click('#save');
  assert.equal(await saidIn('message'), 'Saved. Forwarding is on.');
  await page.click('#dest-add');
  await panelUnder(2);
  await page.waitForFunction((port) => [...document.querySelectorAll('#dest-backup_of option')]
    .some((o) => o.textContent.includes(`port ${port}`)), rx.c.port);
  const choices = await page.$$eval('#dest-backup_of option', (os) => os.map((o) => o.textContent));
  assert.equal(choices[1], `Destination 1: 127.0.0.1 port ${rx.c.port} (TCP, BSD)`);
  await page.click('#dest-close');
});

test('another tab\'s change marks this tab\'s form at once, without a save', async () => {
  // Unsaved here, stored elsewhere: the form says it is no longer over what the device has.
  await page.click('#dest-edit-2');
  await page.fill('#dest-port', '5999');
  const changed = await host.call(DESTINATIONS, 'set', { destination: { id: 2, format: 'ietf' } });
  assert.equal(changed.success, true, JSON.stringify(changed));
  await page.waitForSelector('#dest-conflict:not([hidden])', { timeout: STATE_MS });
  assert.match(await text('#dest-conflict-text'), /^Not saved: destination 2 changed on the device since this page loaded it/);
  assert.deepEqual(await page.$$eval('#dest-conflict-changes li', (items) => items.map((i) => i.textContent)),
    ['Message format: BSD before, IETF now.']);
  assert.equal(await cell(2, 'target'), `127.0.0.1 port ${(await listed())[1].port}UDP, IETF`);
  await page.click('#dest-conflict-reload');
  await page.waitForFunction(() => document.getElementById('dest-message').textContent.startsWith('Loaded destination 2'));
  assert.equal(await page.isChecked('#dest-format-ietf'), true);
  assert.equal(await page.isVisible('#dest-unsaved'), false);
  await page.click('#dest-close');
  // Nothing unsaved: destination 1's form simply shows what the other client stored.
  assert.equal((await host.call(CLIENT, 'set', {
    enable: true, server: '127.0.0.1', port: rx.a.port, protocol: 'tcp', ssl: false, format: 'ietf',
  })).success, true);
  await page.waitForFunction(() => document.getElementById('format-ietf').checked, null, { timeout: STATE_MS });
  assert.equal(await page.inputValue('#port'), String(rx.a.port));
  assert.match(await text('#message'), /^Destination 1 was changed in another tab or by another client/);
  await checkForms('a change made elsewhere');
});

test('TLS without the server\'s CA: the test answers what a save answers', async () => {
  const tests = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/webapi/entry') && JSON.parse(r.postData() || '{}').method === 'test') tests.push(r);
  });
  await page.check('#transport-tls');
  await page.click('#test');
  assert.equal(await saidIn('alert'), 'Not sent. TLS is chosen, but no CA certificate is installed. Upload the server\'s CA certificate first.');
  await page.click('#save');
  assert.equal(await saidIn('alert'), 'Not saved. TLS is chosen, but no CA certificate is installed. Upload the server\'s CA certificate first.');
  assert.equal(tests.length, 0);
  await checkForms('TLS refused by the test and the save alike');
  await page.check('#transport-tcp');
});

test('the device CA downloads under its own name, with its subject and validity shown at once', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'vexo-device-ca.crt');
  assert.equal(await saidIn('ca-message'), 'The device\'s CA certificate was downloaded as vexo-device-ca.crt.');
  await page.waitForFunction(() => /valid until/.test(document.getElementById('device-ca-installed').textContent));
  assert.match(await text('#device-ca-installed'), /^The device's CA: .*CN=VEXO syslog device CA [0-9a-f]+.*, valid until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\.$/);
  // The fingerprint breaks only between bytes: each byte is one unbreakable piece.
  const bytes = await page.$$eval('#device-ca-fingerprint .byte', (els) => els.map((e) => e.textContent));
  assert.equal(bytes.length, 32);
  assert.ok(bytes.every((b) => /^[0-9A-F]{2}:?$/.test(b)), bytes.join(''));
  assert.match(await text('#device-ca-scope'), /is not limited to the device's own names and addresses\. Trust it only on the servers and browsers that talk to this device\.$/);
  await checkForms('the device CA downloaded');
});

test('a TLS server the installed CA does not verify: its row names the refused certificate, since when', async () => {
  for (const name of ['server-ca', 'self-signed']) {
    const made = openssl(dir, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', path.join(dir, `${name}.key`), '-out', path.join(dir, `${name}.crt`), '-days', '2',
      '-subj', `/CN=${name} of the table test`, '-addext', 'basicConstraints=critical,CA:TRUE']);
    assert.equal(made.status, 0, made.output);
  }
  await page.setInputFiles('#ca-file', path.join(dir, 'server-ca.crt'));
  await page.click('#upload');
  assert.match(await saidIn('ca-message'), /was installed/);
  const server = new TlsServer(dir, path.join(dir, 'self-signed.crt'), path.join(dir, 'self-signed.key'));
  await server.start();
  try {
    const made = await host.call(DESTINATIONS, 'set', { destination: destination({
      server: '127.0.0.1', port: server.port, transport: 'tls', format: 'ietf',
    }) });
    assert.equal(made.success, true, JSON.stringify(made));
    const id = made.data.id;
    await page.waitForSelector(`#dest-row-${id}`, { timeout: STATE_MS });
    await waitFor(async () => {
      logRecords('tls', 1);
      return /^Certificate error/.test(await cell(id, 'failure'));
    }, STATE_MS, 'the refused certificate in the row');
    assert.match(await cell(id, 'failure'), /subject = \/CN=self-signed of the table test .*self-signed certificate, since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
    await rowState(id, 'waiting');
    assert.equal(await text(`#dest-row-${id} .dest-word`), 'Waiting');
    await checkForms('a TLS destination whose certificate is refused');
    assert.equal((await host.call(DESTINATIONS, 'remove', { id, drop_waiting: true })).success, true);
  } finally {
    await server.stop();
  }
});

test('a server name that does not resolve: the save turns into a warning, the row names the failed lookup, the test says so', async () => {
  await page.click('#dest-add');
  await page.fill('#dest-server', 'nosuchhost.invalid');
  await page.fill('#dest-port', '514');
  await page.check('#dest-transport-tcp');
  await page.click('#dest-save');
  const saved = await saidIn('dest-message');
  const found = /^Saved: destination (\d) is nosuchhost\.invalid port 514 \(TCP, BSD\)\.$/.exec(saved);
  assert.ok(found, saved);
  const id = Number(found[1]);
  await panelUnder(id);
  await waitFor(async () => {
    logRecords('unresolved', 1);
    return (await page.textContent('#dest-alert')).includes('does not forward');
  }, STATE_MS, 'the save\'s warning');
  const warned = await text('#dest-alert');
  assert.ok(warned.startsWith(`${saved} But destination ${id} does not forward: its server does not take records: `), warned);
  assert.match(warned, /: cannot resolve hostname 'nosuchhost\.invalid'\. Use/);
  assert.ok(warned.endsWith('Use "Send a test record" (Test in its row) to see why.'), warned);
  await rowState(id, 'waiting');
  const report = await deviceState(id, (d) => d.last_failure && /resolve|addrinfo/.test(d.last_failure.reason), 'with the failed lookup');
  assert.match(await cell(id, 'failure'), /^Cannot resolve hostname 'nosuchhost\.invalid', since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
  assert.ok(report.delivery.forwarded === 0, JSON.stringify(report.delivery));
  assert.ok(resolver.queries > 0, 'the device asked the test\'s name server');
  await checkForms('a destination whose server name does not resolve');

  await page.click(`#dest-test-${id}`);
  const alert = await saidIn('dest-alert');
  assert.equal(alert, `Destination ${id} at nosuchhost.invalid port 514 (TCP, BSD): The test record was not sent. Failing step: name lookup (the name has no address). Check the server's name.`);
  await panelUnder(id);
  await checkForms('a test to a server name that does not resolve');
  assert.equal((await host.call(DESTINATIONS, 'remove', { id, drop_waiting: true })).success, true);
});

test('a RELP destination: saved at the page, its records acknowledged by its server, and the row says so', async () => {
  fs.mkdirSync(path.join(dir, 'relp'));
  const relp = new Receiver(path.join(dir, 'relp'), { relp: true });
  await relp.start();
  try {
    await page.click('#dest-add');
    await page.fill('#dest-server', '127.0.0.1');
    await page.fill('#dest-port', String(relp.port));
    await page.check('#dest-transport-relp');
    await page.click('#dest-save');
    const saved = /^Saved: destination (\d) is 127\.0\.0\.1 port \d+ \(RELP, BSD\)\./.exec(await saidIn('dest-message'));
    assert.ok(saved, await text('#dest-message'));
    const id = Number(saved[1]);
    assert.equal((await listed()).find((d) => d.id === id).transport, 'relp');
    assert.equal(await text(`#dest-row-${id} .dest-how`), 'RELP, BSD');
    const sent = logRecords('relp', 3);
    const got = () => numbersIn(relp.records().map((r) => r.msg), 'relp');
    await waitFor(() => got().length >= 3, STATE_MS, 'the RELP records');
    sequenceCheck(sent, got(), 0, 'the RELP destination');
    await deviceState(id, (d) => d.delivery.forwarded >= 3 && d.delivery.forwarded_means === 'acknowledged', 'with 3 acknowledged');
    await page.waitForFunction((n) => /^([3-9]|\d\d+) records acknowledged by the server$/
      .test(document.querySelector(`#dest-row-${n} .dest-passed`).textContent), id, { timeout: STATE_MS });
    await checkForms('a RELP destination');
    assert.equal((await host.call(DESTINATIONS, 'remove', { id, drop_waiting: true })).success, true);

    // Destination 1 over RELP, set through the configuration API: its row names RELP, and its
    // form, whose transports are the syslog client's, says that saving with TCP keeps it.
    const config = 'VEXO.Core.SyslogForward.Config';
    const relpFirst = await host.call(config, 'apply', { state: 'merged', destinations: [{ id: 1, transport: 'relp' }] });
    assert.equal(relpFirst.success, true, JSON.stringify(relpFirst));
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.match(await text('#dest-row-1 .dest-how'), /^RELP, /);
    assert.equal(await page.isChecked('#transport-tcp'), true);
    assert.equal(await text('#transport-note'), 'The device sends with RELP, set through its configuration API; saving with TCP keeps it.');
    assert.equal(await page.isVisible('#unsaved'), false);
    const tcpFirst = await host.call(config, 'apply', { state: 'merged', destinations: [{ id: 1, transport: 'tcp' }] });
    assert.equal(tcpFirst.success, true, JSON.stringify(tcpFirst));
  } finally {
    await relp.stop();
  }
});
