// The further destinations on the settings page, in headless Chromium against the staged host:
// added, edited, tested and removed as an administrator would, a refusal shown at its field,
// and two browser contexts at once (one removes or changes what the other edits: the other is
// told, nothing is silently overwritten).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  Host, Receiver, SetAside, closedPort, launchChromium, noteScriptProblems, run, scratchDir,
  stopForwardingInstance, waitFor,
} from './support.mjs';

const ROOT = process.env.VEXO_ROOT;
const BUILD_DIR = process.env.VEXO_BUILD_DIR;
const CLIENT = 'VEXO.Core.SyslogClient';
const DESTINATIONS = 'VEXO.Core.SyslogForward.Destinations';
const CONFIG = 'VEXO.Core.SyslogForward.Config';
// A save of a destination: the destinations' "set" (a new one) or the configuration's "apply"
// (a stored one, over the etag read).
const isSave = (body) => (body.api === DESTINATIONS && body.method === 'set')
  || (body.api === CONFIG && body.method === 'apply');
const ENTRY = '**/webapi/entry';
const INPUT_SOCKET = path.join(ROOT || '', 'run/vexosyslog/input.sock');
const WAIT_MS = 20000;
const RULE_CASES = JSON.parse(fs.readFileSync(new URL('../cases/server_and_port.json', import.meta.url), 'utf8')).rows;

let dir;
let host;
let receivers = [];
let browser;
let context;
let page;
let asides = [];
const problems = [];
// The "leave this page?" questions the pages asked (accepted, so that a reload goes on).
const leaveQuestions = [];

// A page of the suite with the token entered and the page ready.
async function openPage(ctx) {
  const p = await ctx.newPage();
  p.setDefaultTimeout(WAIT_MS);
  p.on('dialog', (dialog) => {
    leaveQuestions.push(dialog.type());
    return dialog.type() === 'beforeunload' ? dialog.accept() : dialog.dismiss();
  });
  noteScriptProblems(p, problems);
  await p.goto(`${host.base}/`);
  await p.waitForSelector('#token-dialog[open]');
  await p.fill('#token', host.token);
  await p.press('#token', 'Enter');
  await p.waitForSelector('body[data-ready="true"]');
  return p;
}

before(async () => {
  assert.ok(ROOT && BUILD_DIR, 'VEXO_ROOT and VEXO_BUILD_DIR are set by CTest');
  dir = scratchDir(BUILD_DIR, 'destinations.');
  asides = ['etc/vexosyslog/client.conf', 'etc/vexosyslog/destinations.conf', 'var/lib/vexosyslog/queue']
    .map((p) => new SetAside(path.join(ROOT, p)));
  host = new Host(ROOT, dir);
  await host.start();
  for (const name of ['rx1', 'rx2']) {
    fs.mkdirSync(path.join(dir, name));
    const r = new Receiver(path.join(dir, name));
    await r.start();
    receivers.push(r);
  }
  browser = await launchChromium();
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await openPage(context);
});

after(async () => {
  try {
    if (host && host.base) {
      const listed = await host.call(DESTINATIONS, 'list');
      const others = listed.success ? listed.data.destinations.filter((d) => d.id !== 1) : [];
      // Backups first: a destination that is another's backup is removed after it.
      others.sort((a, b) => (b.backup_of ? 1 : 0) - (a.backup_of ? 1 : 0));
      for (const d of others) await host.call(DESTINATIONS, 'remove', { id: d.id, drop_waiting: true });
      await host.call(CLIENT, 'set', { enable: false });
    }
  } catch {
    // the host is gone; the instance is stopped by its pid below
  }
  stopForwardingInstance(ROOT);
  if (browser) await browser.close();
  for (const r of receivers) await r.stop();
  if (host) await host.stop();
  for (const aside of asides.reverse()) aside.restore();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const text = (id, p = page) => p.textContent(`#${id}`);

// The text of a region once an outcome is there ("Saving…" and "Removing…" are the wait).
async function said(id, p = page) {
  try {
    await p.waitForFunction((i) => !['', 'Saving…', 'Removing…'].includes(document.getElementById(i).textContent.trim()), id);
  } catch (err) {
    // What the page said instead.
    const other = id.endsWith('alert') ? id.replace('alert', 'message') : id.replace('message', 'alert');
    throw new Error(`${err.message}\n#${other}: ${await text(other, p)}`);
  }
  return text(id, p);
}

// What the device lists, through the same API as the page.
async function listed() {
  const reply = await host.call(DESTINATIONS, 'list');
  assert.ok(reply.success, JSON.stringify(reply));
  return reply.data.destinations;
}

// Waits until the device's status report gives destination `id` the state `state` (and, with
// `delivered`, counts that many records delivered).
async function stateOnDevice(id, state, delivered = 0) {
  await waitFor(async () => {
    const reply = await host.call('VEXO.Core.SyslogForward', 'status');
    const entry = reply.success && (reply.data.destinations || []).find((d) => d.id === id);
    return entry && entry.state === state && (entry.delivery.forwarded || 0) >= delivered;
  }, 60000, `destination ${id} to be "${state}" in the status`);
}

// The calls of one method the page makes.
function watch(p, method) {
  const seen = [];
  p.on('request', (r) => {
    if (!r.url().endsWith('/webapi/entry')) return;
    const body = JSON.parse(r.postData() || '{}');
    if ((body.api === DESTINATIONS && body.method === method) || (method === 'set' && isSave(body))) {
      seen.push(body.params);
    }
  });
  return seen;
}

async function fillDestination(p, { server, port, transport = 'tcp', format = 'bsd', backup = '' }) {
  await p.fill('#dest-server', server);
  await p.fill('#dest-port', String(port));
  await p.check(`#dest-transport-${transport}`);
  await p.check(`#dest-format-${format}`);
  await p.selectOption('#dest-backup_of', backup);
}

test('a device with only the first destination lists none further and offers to add one', async () => {
  assert.equal(await text('dest-summary'), 'Destination 1 only; up to 8 destinations.');
  assert.deepEqual(await page.$$eval('#dest-list tr.dest', (rows) => rows.map((r) => r.id)), ['dest-row-1']);
  assert.equal(await page.isVisible('#dest-add'), true);
  assert.equal(await page.isVisible('#dest-form'), false);
});

test('the server and port rule of the first destination judges a new one, and nothing is sent', async () => {
  const sets = watch(page, 'set');
  await page.click('#dest-add');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-server');
  assert.equal(await text('dest-form-heading'), 'New destination');
  for (const row of RULE_CASES.filter((r) => !r.accepted)) {
    await page.fill('#dest-server', row.server);
    await page.fill('#dest-port', String(row.port));
    await page.click('#dest-save');
    await page.waitForSelector(`#dest-${row.field}[aria-invalid="true"]`);
    assert.equal(await text(`dest-${row.field}-error`), row.sentence, row.label);
    assert.equal(await page.evaluate(() => document.activeElement.id), `dest-${row.field}`, row.label);
    assert.equal(await text('dest-alert'), 'Some values of the new destination need attention; nothing was sent.', row.label);
  }
  assert.deepEqual(sets, []);
});

test('a value the device refuses is marked at its field, by the page\'s label and naming the destination', async () => {
  await fillDestination(page, { server: '127.0.0.1', port: receivers[1].port });
  // The device's own check: a port past the range, put into the request on its way.
  const outOfRange = (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.api !== DESTINATIONS || body.method !== 'set') return route.fallback();
    body.params.destination.port = 70000;
    return route.fallback({ postData: JSON.stringify(body) });
  };
  await page.route(ENTRY, outOfRange);
  await page.click('#dest-save');
  await page.waitForSelector('#dest-port[aria-invalid="true"]');
  await page.unroute(ENTRY, outOfRange);
  const alert = await said('dest-alert');
  assert.match(alert, /^Not saved\. The device refused "Port" of the new destination: .+\.$/);
  assert.match(await text('dest-port-error'), /^[A-Z].+\.$/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-port');
  assert.deepEqual((await listed()).map((d) => d.id), [1]);
});

test('add: saved only as the device lists it, with its row; records go there', async () => {
  assert.equal(await page.isVisible('#dest-unsaved'), true);
  await page.click('#dest-save');
  const words = await said('dest-message');
  assert.equal(words, `Saved: destination 2 is 127.0.0.1 port ${receivers[1].port} (TCP, BSD).`);
  assert.equal(await page.isVisible('#dest-unsaved'), false);
  assert.equal(await text('dest-form-heading'), 'Destination 2');
  assert.equal(await text('dest-summary'), '2 of 8 destinations.');
  assert.equal(await page.textContent('#dest-row-2 .dest-target'), `127.0.0.1 port ${receivers[1].port}TCP, BSD`);
  const stored = (await listed()).find((d) => d.id === 2);
  assert.deepEqual([stored.server, stored.port, stored.transport, stored.format, stored.backup_of, stored.level_filter],
    ['127.0.0.1', receivers[1].port, 'tcp', 'bsd', null, '']);
  // Destination 1 is off: the record goes to destination 2 alone.
  const marker = `to destination 2 from the page ${process.pid}`;
  const logged = run(['/usr/bin/logger', '-u', INPUT_SOCKET, '-t', 'systest', '-p', 'user.err', marker]);
  assert.equal(logged.status, 0, logged.output);
  await receivers[1].waitForRecord(marker, WAIT_MS);
  assert.equal(receivers[0].records().length, 0);
  // Its row says what the status report says of it, once rsyslog has reported a delivery.
  await stateOnDevice(2, 'forwarding', 1);
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForSelector('#dest-row-2 .dest-state[data-state="forwarding"]');
  assert.equal(await page.textContent('#dest-row-2 .dest-word'), 'Forwarding');
  assert.match(await page.textContent('#dest-row-2 .dest-passed'), /^[1-9]\d* records? handed to the connection$/);
  // The headline is destination 1's: off, but not "nothing is forwarded".
  assert.equal(await text('status'), 'Destination 1 is off; further destinations switched on: 2 (below).');
});

test('edit: the form shows the stored destination; a change is saved and a reload shows it', async () => {
  await page.click('#dest-edit-2');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-server');
  await page.check('#dest-format-ietf');
  await page.uncheck('#dest-level-debug');
  assert.equal(await page.isVisible('#dest-unsaved'), true);
  await page.click('#dest-save');
  assert.equal(await said('dest-message'), `Saved: destination 2 is 127.0.0.1 port ${receivers[1].port} (TCP, IETF).`);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-save');
  const stored = (await listed()).find((d) => d.id === 2);
  assert.equal(stored.format, 'ietf');
  assert.equal(stored.level_filter, 'emerg,alert,crit,err,warning,notice,info');

  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.isVisible('#dest-form'), false);
  await page.click('#dest-edit-2');
  assert.equal(await text('dest-form-heading'), 'Destination 2');
  assert.equal(await page.inputValue('#dest-server'), '127.0.0.1');
  assert.equal(await page.inputValue('#dest-port'), String(receivers[1].port));
  assert.equal(await page.isChecked('#dest-transport-tcp'), true);
  assert.equal(await page.isChecked('#dest-format-ietf'), true);
  assert.equal(await page.isChecked('#dest-level-debug'), false);
  assert.equal(await page.isChecked('#dest-level-info'), true);
  assert.equal(await page.isVisible('#dest-unsaved'), false);
});

test('Save says "Saving…" and keeps the focus; leaving with unsaved changes asks first', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const hold = async (route) => {
    const body = JSON.parse(route.request().postData());
    if (!isSave(body)) return route.fallback();
    await held;
    return route.fallback();
  };
  await page.route(ENTRY, hold);
  await page.check('#dest-level-debug');
  await page.focus('#dest-save');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('dest-message').textContent === 'Saving…');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-save');
  for (const id of ['dest-save', 'dest-close', 'dest-add', 'dest-edit-2', 'save']) {
    assert.equal(await page.getAttribute(`#${id}`, 'aria-disabled'), 'true', id);
  }
  release();
  assert.match(await said('dest-message'), /^Saved: destination 2 /);
  await page.unroute(ENTRY, hold);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-save');
  assert.equal(await page.getAttribute('#dest-save', 'aria-disabled'), null);
  await page.uncheck('#dest-level-debug');
  await page.click('#dest-save');
  assert.match(await said('dest-message'), /^Saved: destination 2 /);

  const asked = leaveQuestions.length;
  await page.fill('#dest-server', 'changed.example');
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.deepEqual(leaveQuestions.slice(asked), ['beforeunload']);
  assert.equal((await listed()).find((d) => d.id === 2).server, '127.0.0.1');
  await page.click('#dest-edit-2');
});

test('Close with unsaved changes asks once; the second Close drops them', async () => {
  await page.fill('#dest-port', '6000');
  await page.click('#dest-close');
  assert.match(await said('dest-alert'), /^The changes to destination 2 are not saved\./);
  assert.equal(await page.isVisible('#dest-form'), true);
  await page.click('#dest-close');
  assert.equal(await page.isVisible('#dest-form'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-edit-2');
  assert.equal((await listed()).find((d) => d.id === 2).port, receivers[1].port);
});

test('a stored destination that forwarding did not restart with is said so, never "not saved"; the form shows what the device lists', async () => {
  await page.click('#dest-edit-2');
  await page.fill('#dest-port', '6001');
  // The device's answer after it stored a change that did not start (given here).
  const notRestarted = (route) => {
    const body = JSON.parse(route.request().postData());
    if (!isSave(body)) return route.fallback();
    return route.fulfill({ contentType: 'application/json', body: '{"error":{"code":5004,"data":null},"success":false}' });
  };
  await page.route(ENTRY, notRestarted);
  await page.click('#dest-save');
  const words = await said('dest-alert');
  await page.unroute(ENTRY, notRestarted);
  assert.match(words, /^Destination 2 was saved, but forwarding did not restart with it\. (The device says: .+\. )?Correct it and save again\.$/);
  assert.doesNotMatch(words, /Not saved/);
  assert.equal(await page.inputValue('#dest-port'), String((await listed()).find((d) => d.id === 2).port));
  assert.equal(await page.isVisible('#dest-unsaved'), false);
  await page.click('#dest-close');
});

test('a row warns when the running instance forwards elsewhere than stored, and only then', async () => {
  const { port, format } = (await listed()).find((d) => d.id === 2);
  const how = `TCP, ${format.toUpperCase()}`;
  // The device's status after a change to destination 2 that did not start (given here): the
  // running instance still forwards to an earlier port.
  const elsewhere = async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.api !== 'VEXO.Core.SyslogForward' || body.method !== 'status') return route.fallback();
    const reply = await (await route.fetch()).json();
    const d2 = reply.data.destinations.find((d) => d.id === 2);
    d2.instance_target = { ...d2.target, port: 6001 };
    d2.target_matches = false;
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) });
  };
  await page.route(ENTRY, elsewhere);
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForSelector('#dest-row-2 .dest-warning:not([hidden])');
  assert.equal(await page.textContent('#dest-row-2 .dest-warning'),
    `These are not the stored settings: the device stores 127.0.0.1 port ${port} (${how}), but that did not start, so records still go to 127.0.0.1 port 6001 (${how}).`);
  await page.unroute(ENTRY, elsewhere);
  // The device's own report: what runs is what is stored.
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForFunction(() => {
    const line = document.querySelector('#dest-row-2 .dest-state');
    return line && line.dataset.state !== 'unknown';
  });
  assert.equal(await page.isVisible('#dest-row-2 .dest-warning'), false);
});

test('test: a record sent to the stored destination, said with its target', async () => {
  const tests = watch(page, 'test');
  await page.click('#dest-test-2');
  assert.equal(await said('dest-message'),
    `Test record sent: destination 2 at 127.0.0.1 port ${receivers[1].port} (TCP, IETF) took it.`);
  assert.deepEqual(tests, [{ id: 2 }]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-test-2');
  await waitFor(() => receivers[1].records().find((r) => r.program === 'vexo-syslogclient'), WAIT_MS,
    'the test record at the second receiver');
  // A failed test is said with the module's words and the step that the status report names
  // for this test: a destination at a port where nothing listens (stored switched off).
  const closed = await closedPort();
  const made = await host.call(DESTINATIONS, 'set', { destination: {
    enable: false, server: '127.0.0.1', port: closed, transport: 'tcp', format: 'bsd', level_filter: '',
    app_filter: {}, backup_of: null,
  } });
  assert.deepEqual(made, { data: { changed: true, id: 3 }, success: true });
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await page.click('#dest-test-3');
  assert.equal(await said('dest-alert'), `Destination 3 at 127.0.0.1 port ${closed} (TCP, BSD): The test record was not sent. `
    + 'Failing step: connection refused. '
    + 'Check that the server listens on this port and transport.');
  assert.equal((await host.call(DESTINATIONS, 'remove', { id: 3 })).success, true);
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
});

test('a backup: chosen by the destination it backs; that one cannot be removed while it has one', async () => {
  await page.click('#dest-add');
  await fillDestination(page, { server: '127.0.0.1', port: receivers[0].port, backup: '2' });
  const choices = await page.$$eval('#dest-backup_of option', (os) => os.map((o) => o.value));
  assert.deepEqual(choices, ['', '1', '2']);
  await page.click('#dest-save');
  assert.equal(await said('dest-message'),
    `Saved: destination 3 is 127.0.0.1 port ${receivers[0].port} (TCP, BSD), backup of destination 2.`);
  assert.equal(await page.textContent('#dest-row-3 .dest-backup'), 'Destination 2');
  await stateOnDevice(3, 'standby');
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForSelector('#dest-row-3 .dest-state[data-state="standby"]');
  assert.equal(await page.textContent('#dest-row-3 .dest-word'), 'Standby');
  assert.equal(await page.textContent('#dest-row-3 .dest-reason'), 'Destination 2 takes the records.');

  await page.click('#dest-remove-2');
  assert.equal(await page.isVisible('#dest-confirm-2'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-confirm-keep-2');
  await page.click('#dest-confirm-remove-2');
  assert.equal(await said('dest-alert'), 'Not removed: the device keeps destination 2, because destination 3 is its backup.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dest-remove-2');
  assert.deepEqual((await listed()).map((d) => d.id), [1, 2, 3]);
});

test('two tabs: a change made in one is shown in the other before it saves over it', async () => {
  const other = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    const b = await openPage(other);
    const setsOfB = watch(b, 'set');
    // A edits destination 3 (the form is open on it), B changes its port meanwhile.
    await page.click('#dest-edit-3');
    await b.click('#dest-edit-3');
    await b.fill('#dest-port', '5999');
    await b.click('#dest-save');
    assert.match(await said('dest-message', b), /^Saved: destination 3 is 127\.0\.0\.1 port 5999 /);
    setsOfB.length = 0;

    const setsOfA = watch(page, 'set');
    await page.check('#dest-format-ietf');
    await page.click('#dest-save');
    await page.waitForSelector('#dest-conflict:not([hidden])');
    assert.match(await text('dest-conflict-text'), /^Not saved: destination 3 changed on the device since this page loaded it/);
    assert.deepEqual(await page.$$eval('#dest-conflict-changes li', (items) => items.map((i) => i.textContent)),
      [`Port: ${receivers[0].port} before, 5999 now.`]);
    assert.deepEqual(setsOfA, []);
    // Loading the device's keeps B's port and drops A's format.
    await page.click('#dest-conflict-reload');
    assert.equal(await said('dest-message'), 'Loaded destination 3 as the device has it now; the changes made here were dropped.');
    assert.equal(await page.inputValue('#dest-port'), '5999');
    assert.equal(await page.isChecked('#dest-format-bsd'), true);
    await page.fill('#dest-port', String(receivers[0].port));
    await page.click('#dest-save');
    assert.match(await said('dest-message'), /^Saved: destination 3 /);
  } finally {
    await other.close();
  }
});

// The window between the page's read and its save: another client's change that lands in it
// makes the device refuse the save over the etag read, and the page shows what changed.
test('a change that lands between the page\'s read and its save is shown, never saved over', async () => {
  await page.click('#dest-edit-3');
  const { port } = (await listed()).find((d) => d.id === 3);
  const between = async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.api !== CONFIG || body.method !== 'apply') return route.fallback();
    const changed = await host.call(DESTINATIONS, 'set', { destination: { id: 3, port: 5888 } });
    assert.ok(changed.success, JSON.stringify(changed));
    return route.fallback();
  };
  await page.route(ENTRY, between);
  await page.check('#dest-format-ietf');
  await page.click('#dest-save');
  await page.waitForSelector('#dest-conflict:not([hidden])');
  await page.unroute(ENTRY, between);
  assert.match(await text('dest-conflict-text'), /^Not saved: destination 3 changed on the device since this page loaded it/);
  assert.deepEqual(await page.$$eval('#dest-conflict-changes li', (items) => items.map((i) => i.textContent)),
    [`Port: ${port} before, 5888 now.`]);
  const stored = (await listed()).find((d) => d.id === 3);
  assert.equal(stored.port, 5888);
  assert.notEqual(stored.format, 'ietf');
  // Loading the device's, then putting the port back as it was.
  await page.click('#dest-conflict-reload');
  assert.equal(await said('dest-message'), 'Loaded destination 3 as the device has it now; the changes made here were dropped.');
  assert.equal(await page.inputValue('#dest-port'), '5888');
  await page.fill('#dest-port', String(port));
  await page.click('#dest-save');
  assert.match(await said('dest-message'), /^Saved: destination 3 /);
  assert.equal((await listed()).find((d) => d.id === 3).port, port);
});

test('two tabs: one removes what the other edits; the other is told and saves nothing over it', async () => {
  const other = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    const b = await openPage(other);
    await page.click('#dest-edit-3');
    await page.fill('#dest-port', '5888');
    const setsOfA = watch(page, 'set');

    await b.click('#dest-remove-3');
    await b.click('#dest-confirm-remove-3');
    assert.equal(await said('dest-message', b), `Removed destination 3: nothing more is sent to 127.0.0.1 port ${receivers[0].port} (TCP, BSD).`);
    assert.deepEqual((await listed()).map((d) => d.id), [1, 2]);

    await page.click('#dest-save');
    await page.waitForSelector('#dest-conflict:not([hidden])');
    assert.match(await text('dest-conflict-text'), /^Destination 3 is no longer on the device: it was removed/);
    assert.deepEqual(setsOfA, []);
    assert.equal(await page.isVisible('#dest-row-3'), false);
    assert.deepEqual((await listed()).map((d) => d.id), [1, 2]);
    // On purpose only: the form's values as a new destination.
    await page.click('#dest-conflict-overwrite');
    assert.match(await said('dest-message'), /^Saved: destination 3 is 127\.0\.0\.1 port 5888 \(TCP, BSD\)/);
    assert.equal(setsOfA.length, 1);
    assert.equal(setsOfA[0].destination.id, undefined);
  } finally {
    await other.close();
  }
});

test('remove: asked first, refused unseen when it changed elsewhere, said only once the list no longer shows it', async () => {
  const removes = watch(page, 'remove');
  await page.click('#dest-remove-3');
  await page.click('#dest-confirm-keep-3');
  assert.equal(await page.isVisible('#dest-confirm-3'), false);
  assert.deepEqual(removes, []);
  // Another client changes it after the page showed it: nothing is removed unseen.
  const changed = await host.call(DESTINATIONS, 'set', { destination: { id: 3, port: 5777 } });
  assert.ok(changed.success, JSON.stringify(changed));
  await page.click('#dest-remove-3');
  await page.click('#dest-confirm-remove-3');
  assert.equal(await said('dest-alert'), 'Not removed: destination 3 changed on the device since this page showed it '
    + '(Port). The list shows it as it is now; remove it again if you mean to.');
  assert.deepEqual(removes, []);
  assert.match(await page.textContent('#dest-row-3 .dest-target'), /port 5777/);
  await page.click('#dest-remove-3');
  await page.click('#dest-confirm-remove-3');
  assert.equal(await said('dest-message'), 'Removed destination 3: nothing more is sent to 127.0.0.1 port 5777 (TCP, BSD).');
  assert.deepEqual(removes, [{ id: 3, drop_waiting: true }]);
  assert.equal(await page.isVisible('#dest-form'), false);
  assert.equal(await page.isVisible('#dest-row-3'), false);
  assert.deepEqual((await listed()).map((d) => d.id), [1, 2]);
});

test('a device that offers no further destinations says so and offers none', async () => {
  const b = await context.newPage();
  b.setDefaultTimeout(WAIT_MS);
  try {
    await b.route('**/webapi/entry', (route) => {
      const body = JSON.parse(route.request().postData());
      if (body.api !== DESTINATIONS) return route.fallback();
      return route.fulfill({ contentType: 'application/json', body: '{"error":{"code":102,"data":"no such API"},"success":false}' });
    });
    await b.goto(`${host.base}/`);
    await b.waitForSelector('#token-dialog[open]');
    await b.fill('#token', host.token);
    await b.press('#token', 'Enter');
    await b.waitForSelector('body[data-ready="true"]');
    assert.equal(await b.textContent('#dest-summary'),
      'This device offers no further destinations: records go to destination 1 only.');
    assert.equal(await b.isVisible('#dest-add'), false);
    assert.equal(await b.textContent('#dest-alert'), '');
  } finally {
    await b.close();
  }
});

test('the destinations\' controls have labels and edges of 3:1, light and dark', async () => {
  await page.click('#dest-edit-2');
  const unlabelled = await page.evaluate(() => [...document.querySelectorAll('#destinations input, #destinations button, #destinations select')]
    .filter((el) => !(el.labels && el.labels.length) && !el.textContent.trim() && !el.getAttribute('aria-label'))
    .map((el) => el.id));
  assert.deepEqual(unlabelled, []);
  const contrast = (a, b) => {
    const lum = (css) => {
      const [r, g, bl] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
        const c = Number(v) / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
    };
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const edges = await page.evaluate(() => {
      const card = getComputedStyle(document.getElementById('destinations')).backgroundColor;
      return ['dest-server', 'dest-port', 'dest-backup_of', 'dest-edit-2', 'dest-test-2', 'dest-remove-2', 'dest-close']
        .map((id) => [id, getComputedStyle(document.getElementById(id)).borderTopColor, card]);
    });
    for (const [id, edge, card] of edges) {
      assert.ok(contrast(edge, card) >= 3, `${scheme} ${id}: ${edge} on ${card} is ${contrast(edge, card).toFixed(2)}:1`);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });

  // Tab alone reaches every control of the part (a radio group is one stop), each with its outline.
  const shown = await page.evaluate(() => [...document.querySelectorAll('#destinations input, #destinations button, #destinations select')]
    .filter((el) => el.offsetParent !== null)
    .map((el) => (el.type === 'radio' ? `radio:${el.name}` : el.id)));
  await page.focus('#dest-edit-2');
  const reached = new Map();
  for (let i = 0; i < shown.length + 2; i += 1) {
    const [stop, style, width] = await page.evaluate(() => {
      const el = document.activeElement;
      const css = getComputedStyle(el);
      return [el.type === 'radio' ? `radio:${el.name}` : el.id, css.outlineStyle, css.outlineWidth];
    });
    if (!reached.has(stop)) reached.set(stop, style !== 'none' && width !== '0px');
    await page.keyboard.press('Tab');
  }
  assert.deepEqual(shown.filter((id) => !reached.has(id)), [], 'not reached by Tab');
  assert.deepEqual([...reached].filter(([id, visible]) => shown.includes(id) && !visible), [], 'focus not visible');
  await page.click('#dest-close');
});

test('screenshots with a further destination: desktop and 360 px, light and dark; nothing wider than the window', async () => {
  const out = path.join(BUILD_DIR, 'screenshots');
  fs.mkdirSync(out, { recursive: true });
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForSelector('#dest-row-2 .dest-state:not([data-state="unknown"])');
  for (const [name, width, height] of [['desktop', 1280, 900], ['360px', 360, 780]]) {
    await page.setViewportSize({ width, height });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), name);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(out, `destinations-${name}-${scheme}.png`), fullPage: true });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 900 });
});

test('with all 8 destinations in use the page offers no other and says why', async () => {
  for (let i = 0; (await listed()).length < 8; i += 1) {
    const made = await host.call(DESTINATIONS, 'set', { destination: {
      enable: false, server: `archive${i}.example`, port: 514, transport: 'udp', format: 'bsd', level_filter: '',
      app_filter: {}, backup_of: null,
    } });
    assert.ok(made.success, JSON.stringify(made));
  }
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await text('dest-summary'), '8 of 8 destinations. All 8 are in use: remove one to add another.');
  assert.equal(await page.isVisible('#dest-add'), false);
  assert.equal(await page.$$eval('#dest-list tr.dest', (items) => items.length), 8);
  assert.match(await page.textContent('#dest-row-8 .dest-target'), /^archive\d\.example port 514UDP, BSD, switched off$/);
  await page.waitForSelector('#dest-row-8 .dest-state[data-state="off"]');
  assert.equal(await page.textContent('#dest-row-8 .dest-word'), 'Off');
  assert.equal(await page.textContent('#dest-row-8 .dest-reason'), 'Switched off.');
});

test('the page ran with no script error', () => {
  assert.deepEqual(problems, []);
});
