// The settings page in real headless Chromium against the staged host, its module and the
// real forwarding service, with rsyslogd receivers on loopback. One browser for the suite;
// the steps build on each other in order, as a person would use the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  Host, Receiver, SetAside, TlsServer, closedPort, launchChromium, noteScriptProblems, openssl,
  run, scratchDir, stopForwardingInstance, waitFor,
} from './support.mjs';

const ROOT = process.env.VEXO_ROOT;
const BUILD_DIR = process.env.VEXO_BUILD_DIR;
const CLIENT = 'VEXO.Core.SyslogClient';
const INPUT_SOCKET = path.join(ROOT || '', 'run/vexosyslog/input.sock');
const SEVERITIES = ['emerg', 'alert', 'crit', 'err', 'warning', 'notice', 'info', 'debug'];
const APPS = ['fabric', 'gateway', 'parcel', 'webdesk', 'lanshare', 'diskwire', 'cardimport',
  'vault', 'offsite', 'rmc'];
const WAIT_MS = 20000;  // for anything the page or the device does; roomy for a loaded machine
// The server and port cases that the forwarding service's C++ test runs too.
const RULE_CASES = JSON.parse(fs.readFileSync(new URL('../cases/server_and_port.json', import.meta.url), 'utf8')).rows;

let dir;
let host;
let receiver;
let browser;
let page;
let asides = [];
const problems = [];
// The "leave this page?" questions the page asked (accepted, so that a reload goes on).
const leaveQuestions = [];

before(async () => {
  assert.ok(ROOT && BUILD_DIR, 'VEXO_ROOT and VEXO_BUILD_DIR are set by CTest');
  dir = scratchDir(BUILD_DIR, 'browser.');
  // A fresh device: no settings, no CA of either kind, an empty forwarding queue.
  asides = ['etc/vexosyslog/client.conf', 'usr/vexo/etc/vexosyslog/client_keys',
    'usr/vexo/etc/vexosyslog/keys', 'var/lib/vexosyslog/queue'].map((p) => new SetAside(path.join(ROOT, p)));
  host = new Host(ROOT, dir);
  await host.start();
  fs.mkdirSync(path.join(dir, 'rx'));
  receiver = new Receiver(path.join(dir, 'rx'));
  await receiver.start();
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  page = await newPage(context);
  // Script errors and refused inline code or styles would show here.
  noteScriptProblems(page, problems);
  page.on('response', (r) => {
    // The API's own faults are replies the page reads; any other failed load is a fault of the page.
    if (r.status() >= 400 && !r.url().endsWith('/webapi/entry')) problems.push(`${r.status()} ${r.url()}`);
  });
});

// A page of the suite: bounded waits, every script problem noted, leave questions accepted.
async function newPage(context) {
  const p = await context.newPage();
  p.setDefaultTimeout(WAIT_MS);
  p.on('dialog', (dialog) => {
    leaveQuestions.push(dialog.type());
    return dialog.type() === 'beforeunload' ? dialog.accept() : dialog.dismiss();
  });
  return p;
}

after(async () => {
  // Forwarding off through the API, the way it was switched on; then what the test started.
  try {
    if (host && host.base) await host.call(CLIENT, 'set', { enable: false });
  } catch {
    // the host is gone; the instance is stopped by its pid below
  }
  stopForwardingInstance(ROOT);
  if (browser) await browser.close();
  if (receiver) await receiver.stop();
  if (host) await host.stop();
  for (const aside of asides.reverse()) aside.restore();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const checked = (id) => page.isChecked(`#${id}`);
const value = (id) => page.inputValue(`#${id}`);
const text = (id) => page.textContent(`#${id}`);

// The text of a message region, once the page has put an outcome there (empty regions stay
// in place; "Saving…" is the wait, not the outcome).
async function said(id) {
  await page.waitForFunction((i) => !['', 'Saving…'].includes(document.getElementById(i).textContent.trim()), id);
  return text(id);
}

async function enterToken(token) {
  await page.waitForSelector('#token-dialog[open]');
  await page.fill('#token', token);
  await page.press('#token', 'Enter');
}

async function waitReady() {
  await page.waitForSelector('body[data-ready="true"]');
}

// Once the device's status says "forwarding" (a record delivered), the page says so too.
async function showsForwarding() {
  await waitFor(async () => (await host.call('VEXO.Core.SyslogForward', 'status')).data.state === 'forwarding',
    60000, 'the status to say "forwarding"');
  await page.reload();
  await waitReady();
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'forwarding');
}

// The requests the page sends to the entry, by method name.
const sent = [];
function watchRequests() {
  page.on('request', (request) => {
    if (!request.url().endsWith('/webapi/entry')) return;
    try {
      sent.push(JSON.parse(request.postData() || '{}').method);
    } catch {
      sent.push('multipart');
    }
  });
}

test('a wrong token is asked for again; the right one once per tab', async () => {
  watchRequests();
  await page.goto(`${host.base}/`);
  await page.waitForSelector('#token-dialog[open]');
  // Where the token is, in the words of the README.
  assert.match(await text('token-hint'), /\/etc\/vexo-webapi\/token on the device/);
  await enterToken('0'.repeat(64));
  await page.waitForFunction(() => document.getElementById('token-why').textContent.includes('not accepted'));
  assert.ok(await page.isVisible('#token-dialog'));
  await enterToken(host.token);
  await waitReady();
  assert.equal(await page.isVisible('#token-dialog'), false);
  // The token lives in the tab's session storage, never in a cookie.
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vexo-webapi-token')), host.token);
  assert.deepEqual(await page.context().cookies(), []);
  await page.reload();
  await waitReady();
  assert.equal(await page.isVisible('#token-dialog'), false);
});

test('the page shows a fresh device\'s defaults', async () => {
  assert.equal(await checked('enable'), false);
  assert.equal(await value('server'), '');
  assert.equal(await value('port'), '514');
  assert.equal(await checked('transport-udp'), true);
  assert.equal(await checked('transport-tls'), false);
  assert.equal(await checked('format-bsd'), true);
  for (const s of SEVERITIES) assert.equal(await checked(`level-${s}`), true, s);
  for (const a of APPS) assert.equal(await checked(`app-${a}`), false, a);
  await page.waitForFunction(() => /Off/.test(document.getElementById('status').textContent));
  assert.equal(await text('ca-installed'), 'Installed: none yet.');
});

test('every control has a label and the keyboard reaches the form with a visible focus', async () => {
  const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input, button')]
    .filter((el) => el.type !== 'hidden' && !(el.labels && el.labels.length) && !el.textContent.trim()
      && !el.getAttribute('aria-label'))
    .map((el) => el.id));
  assert.deepEqual(unlabelled, []);
  // The regions that announce outcomes are in the page before they speak, empty and flat.
  const regions = await page.evaluate(() => ['message', 'alert', 'ca-message', 'ca-alert', 'status']
    .map((id) => { const el = document.getElementById(id); return [id, el.hidden, getComputedStyle(el).display]; }));
  for (const [id, hidden, display] of regions) assert.ok(!hidden && display !== 'none', id);
  await page.focus('#enable');
  await page.keyboard.press('Space');
  assert.equal(await checked('enable'), true);
  await page.keyboard.press('Space');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'server');
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(outline, 'none');

  // Tab alone reaches every control shown (a radio group is one stop), each with its outline.
  const shown = await page.evaluate(() => [...document.querySelectorAll('main input, main button')]
    .filter((el) => el.offsetParent !== null && !el.disabled)
    .map((el) => (el.type === 'radio' ? `radio:${el.name}` : el.id)));
  await page.evaluate(() => document.activeElement.blur());
  const reached = new Map();
  for (let i = 0; i < shown.length + 2; i += 1) {
    await page.keyboard.press('Tab');
    const [stop, style, width] = await page.evaluate(() => {
      const el = document.activeElement;
      const css = getComputedStyle(el);
      return [el.type === 'radio' ? `radio:${el.name}` : el.id, css.outlineStyle, css.outlineWidth];
    });
    if (!reached.has(stop)) reached.set(stop, style !== 'none' && width !== '0px');
  }
  assert.deepEqual(shown.filter((id) => !reached.has(id)), [], 'not reached by Tab');
  assert.deepEqual([...reached].filter(([id, visible]) => shown.includes(id) && !visible), [], 'focus not visible');
});

// WCAG's contrast ratio of two rendered colours ("rgb(r, g, b)").
function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, bl] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('the edges of text fields and buttons stand out from the card by 3:1, light and dark', async () => {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const edges = await page.evaluate(() => {
      const card = getComputedStyle(document.getElementById('settings')).backgroundColor;
      return ['server', 'port', 'test', 'upload', 'download', 'ca-file'].map((id) => {
        const css = getComputedStyle(document.getElementById(id));
        return [id, css.borderTopColor, css.backgroundColor, card];
      });
    });
    for (const [id, edge, fill, card] of edges) {
      assert.ok(contrast(edge, card) >= 3, `${scheme} ${id}: ${edge} on ${card} is ${contrast(edge, card).toFixed(2)}:1`);
      // A filled control's edge shows against its own fill as well as the card.
      if (!fill.endsWith(', 0)')) assert.ok(contrast(edge, fill) >= 3, `${scheme} ${id}: ${edge} on ${fill}`);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
});

test('a bad port is marked and nothing is sent; a field the device refuses is marked by its label', async () => {
  const before = sent.length;
  await page.check('#enable');
  await page.fill('#server', '127.0.0.1');
  for (const bad of ['70000', '-1', 'abc', '', '0', '1.5']) {
    await page.fill('#port', bad);
    await page.click('#save');
    await page.waitForSelector('#port[aria-invalid="true"]');
    assert.equal(await text('port-error'), 'Enter a port from 1 to 65535.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'port');
  }
  assert.deepEqual(sent.slice(before).filter((m) => m === 'set'), []);
  assert.match(await text('alert'), /nothing was sent/);
  assert.match(await text('port-hint'), /^1 to 65535/);

  // The device's own check: a protocol it does not know, put into the request on its way.
  await page.fill('#port', '514');
  await page.route('**/webapi/entry', (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method === 'set') body.params.protocol = 'sctp';
    return route.continue({ postData: JSON.stringify(body) });
  });
  await page.click('#save');
  await page.waitForSelector('#transport[aria-invalid="true"]');
  await page.unrouteAll({ behavior: 'wait' });
  assert.match(await text('transport-error'), /not one the device accepts/);
  // The page's label, not the API's parameter.
  assert.equal(await text('alert'), 'Not saved. The device refused the value of "Transport": This value is not one the device accepts.');
  assert.equal(await page.getAttribute('#port', 'aria-invalid'), null);
});

test('the server and port rule: every case of the table, judged in the page as the device judges it', async () => {
  const sets = [];
  await page.route('**/webapi/entry', (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method !== 'set') return route.continue();
    sets.push(body.params);
    // Answered here: an accepted row needs no real save.
    return route.fulfill({ contentType: 'application/json', body: '{"data":null,"success":true}' });
  });
  for (const row of RULE_CASES) {
    await page.check('#enable');
    await page.fill('#server', row.server);
    await page.fill('#port', String(row.port));
    const before = sets.length;
    await page.click('#save');
    if (row.accepted) {
      assert.equal(await said('message'), 'Saved. Forwarding is on.', row.label);
      assert.equal(sets.length, before + 1, row.label);
      assert.deepEqual([sets.at(-1).server, sets.at(-1).port], [row.server, row.port], row.label);
      assert.equal(await page.$$eval('[aria-invalid="true"]', (els) => els.length), 0, row.label);
    } else {
      await page.waitForSelector(`#${row.field}[aria-invalid="true"]`);
      assert.equal(await text(`${row.field}-error`), row.sentence, row.label);
      assert.equal(await page.evaluate(() => document.activeElement.id), row.field, row.label);
      assert.equal(sets.length, before, `${row.label}: nothing is sent`);
    }
  }
  await page.unrouteAll({ behavior: 'wait' });
  await page.fill('#server', '127.0.0.1');
  await page.fill('#port', '514');
});

test('every code of the module and the host is said in words', async () => {
  let code = 0;
  await page.route('**/webapi/entry', (route) => {
    if (JSON.parse(route.request().postData()).method !== 'set') return route.continue();
    // The host's faults carry a sentence of their own; the module's errors carry null.
    const data = code < 1000 ? 'The host names the fault here.' : null;
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: { code, data }, success: false }) });
  });
  await page.fill('#port', '514');
  for (code of [100, 101, 102, 103, 104, 5001, 5002, 5003, 5004, 5006, 5007, 5009]) {
    await page.click('#save');
    const words = await said('alert');
    // After 5002 to 5004 the settings are stored: never "not saved" for them.
    if ([5002, 5003, 5004].includes(code)) assert.match(words, /^The settings were saved, but forwarding/, String(code));
    else assert.match(words, /^Not saved\. [A-Z]/, String(code));
    assert.doesNotMatch(words, /reported error/, String(code));
    if (code < 1000) assert.match(words, /\(the device said: The host names the fault here\.\)$/, String(code));
  }
  code = 4242;
  await page.click('#save');
  assert.match(await said('alert'), /reported error 4242/);
  await page.unrouteAll({ behavior: 'wait' });
});

test('Save forwards: a logger record arrives at the receiver and a reload shows the saved values', async () => {
  await page.check('#enable');
  await page.fill('#server', '127.0.0.1');
  await page.fill('#port', String(receiver.port));
  await page.check('#transport-tcp');
  await page.check('#format-ietf');
  for (const s of SEVERITIES) await page.setChecked(`#level-${s}`, s === 'err' || s === 'warning');
  await page.check('#app-vault');
  assert.equal(await page.isVisible('#unsaved'), true);
  await page.click('#save');
  assert.equal(await said('message'), 'Saved. Forwarding is on.');
  assert.equal(await page.isVisible('#unsaved'), false);
  // The platform's status report, read again after the save: the instance forwards there (or,
  // before rsyslog's first figures of a delivery, is about to).
  await page.waitForFunction(() => ['forwarding', 'starting'].includes(document.getElementById('status').dataset.state));
  assert.match(await text('status'), new RegExp(`^(Forwarding to|Starting: forwarding to) 127\\.0\\.0\\.1 port ${receiver.port} \\(TCP, IETF\\)`));

  const marker = `saved from the page ${process.pid}`;
  const logged = run(['/usr/bin/logger', '-u', INPUT_SOCKET, '-t', 'Vault', '-p', 'user.err', marker]);
  assert.equal(logged.status, 0, logged.output);
  const record = await receiver.waitForRecord(marker, WAIT_MS);
  assert.equal(record.program, 'Vault');
  assert.equal(record.severity, 'err');
  assert.equal(record.protocolVersion, '1');  // IETF
  // The platform's status report says "forwarding" once a record has gone out (before that,
  // "starting"): the instance forwards there.
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'forwarding',
                             null, { timeout: WAIT_MS });
  assert.equal(await text('status'), `Forwarding to 127.0.0.1 port ${receiver.port} (TCP, IETF).`);

  await page.reload();
  await waitReady();
  assert.equal(await checked('enable'), true);
  assert.equal(await value('server'), '127.0.0.1');
  assert.equal(await value('port'), String(receiver.port));
  assert.equal(await checked('transport-tcp'), true);
  assert.equal(await checked('format-ietf'), true);
  for (const s of SEVERITIES) assert.equal(await checked(`level-${s}`), s === 'err' || s === 'warning', s);
  for (const a of APPS) assert.equal(await checked(`app-${a}`), a === 'vault', a);
  await showsForwarding();
});

test('a stored server that does not start: the message says what is stored, where records go and why; the headline names the running target', async () => {
  // Another client (or an older page) stores a server the device cannot use.
  await page.route('**/webapi/entry', (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method !== 'set') return route.continue();
    body.params.server = 'log server.example';
    return route.continue({ postData: JSON.stringify(body) });
  });
  await page.click('#save');
  const words = await said('alert');
  await page.unrouteAll({ behavior: 'wait' });
  const target = `port ${receiver.port} \\(TCP, IETF\\)`;
  assert.match(words, new RegExp(`^The settings were saved, but forwarding did not restart with them\\. The device says: .*host name.*\\. Records still go to 127\\.0\\.0\\.1 ${target}, as before this save\\. Stored: log server\\.example ${target}\\. Correct the marked field and save again\\.$`));
  assert.doesNotMatch(words, /Not saved/);
  // The form shows what is stored, and marks it.
  assert.equal(await value('server'), 'log server.example');
  assert.equal(await text('server-error'), 'Forwarding did not start with this value.');
  // The headline names where records go; a warning says the stored settings are not in use.
  await page.waitForFunction(() => !document.getElementById('status-warning').hidden);
  assert.equal(await text('status'), `Forwarding to 127.0.0.1 port ${receiver.port} (TCP, IETF).`);
  assert.equal(await text('status-warning'), `These are not the stored settings: the device stores log server.example port ${receiver.port} (TCP, IETF), but that did not start, so records still go to 127.0.0.1 port ${receiver.port} (TCP, IETF).`);

  await page.fill('#server', '127.0.0.1');
  await page.click('#save');
  assert.equal(await said('message'), 'Saved. Forwarding is on.');
  await page.waitForFunction(() => document.getElementById('status-warning').hidden);
});

test('keyboard: Enter in a checkbox saves nothing; Save says "Saving…" and keeps the focus', async () => {
  const before = sent.length;
  const shown = await text('message');
  await page.focus('#app-vault');
  await page.keyboard.press('Enter');
  await page.focus('#transport-tcp');
  await page.keyboard.press('Enter');
  assert.deepEqual(sent.slice(before), []);
  assert.equal(await text('message'), shown);

  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/webapi/entry', async (route) => {
    if (JSON.parse(route.request().postData()).method !== 'set') return route.continue();
    await held;
    return route.continue();
  });
  await page.focus('#save');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('message').textContent === 'Saving…');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'save');
  assert.equal(await page.getAttribute('#save', 'aria-disabled'), 'true');
  release();
  await page.waitForFunction(() => document.getElementById('message').textContent === 'Saved. Forwarding is on.');
  await page.unrouteAll({ behavior: 'wait' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'save');
  assert.equal(await page.getAttribute('#save', 'aria-disabled'), null);
});

test('one transport choice: UDP, TCP or TLS as "protocol" and "ssl"; a stored UDP with TLS is shown as TLS with a note', async () => {
  const sets = [];
  await page.route('**/webapi/entry', async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method === 'set') {
      sets.push([body.params.protocol, body.params.ssl]);
      return route.fulfill({ contentType: 'application/json', body: '{"data":null,"success":true}' });
    }
    if (body.api !== CLIENT || body.method !== 'get') return route.continue();
    const response = await route.fetch();
    const reply = await response.json();
    Object.assign(reply.data, { protocol: 'udp', ssl: true });  // possible through the API
    return route.fulfill({ response, json: reply });
  });
  await page.reload();
  await waitReady();
  assert.equal(await checked('transport-tls'), true);
  assert.equal(await text('transport-note'),
    'Stored as UDP with TLS on; the device sends with TLS over TCP, as shown. Save stores it as TLS.');
  assert.equal(await text('port-hint'), '1 to 65535; syslog over TLS uses 6514.');
  for (const choice of ['udp', 'tcp', 'tls']) {
    await page.check(`#transport-${choice}`);
    await page.click('#save');
    assert.equal(await said('message'), 'Saved. Forwarding is on.');
  }
  assert.deepEqual(sets, [['udp', false], ['tcp', false], ['tcp', true]]);
  await page.check('#transport-tcp');
  assert.equal(await text('port-hint'), '1 to 65535; syslog uses 514.');
  await page.unrouteAll({ behavior: 'wait' });
  await page.reload();
  await waitReady();
  assert.equal(await checked('transport-tcp'), true);
  assert.equal(await page.isVisible('#transport-note'), false);
});

test('a stored filter ticks its severities by their aliases and in any case', async () => {
  const show = async (filter) => {
    await page.route('**/webapi/entry', async (route) => {
      const body = JSON.parse(route.request().postData());
      if (body.api !== CLIENT || body.method !== 'get') return route.continue();
      const response = await route.fetch();
      const reply = await response.json();
      reply.data.level_filter = filter;
      return route.fulfill({ response, json: reply });
    });
    await page.reload();
    await waitReady();
    await page.unrouteAll({ behavior: 'wait' });
    const ticked = [];
    for (const s of SEVERITIES) if (await checked(`level-${s}`)) ticked.push(s);
    return ticked.join(',');
  };
  assert.equal(await show('ERR, Warn,panic'), 'emerg,err,warning');
  assert.equal(await show('error,bogus'), 'err');  // a word that is no severity ticks nothing
  assert.equal(await show(''), SEVERITIES.join(','));
  await page.reload();
  await waitReady();
});

test('the applications are the keys "get" reports, each under its label', async () => {
  await page.route('**/webapi/entry', async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.api !== CLIENT || body.method !== 'get') return route.continue();
    const response = await route.fetch();
    const reply = await response.json();
    reply.data.app_filter = { newapp: true, rmc: false, vault: true };
    return route.fulfill({ response, json: reply });
  });
  await page.reload();
  await waitReady();
  await page.unrouteAll({ behavior: 'wait' });
  const shown = await page.$$eval('#app-choices input', (inputs) => inputs.map((i) => [i.value, i.checked,
    i.labels[0].textContent]));
  // The page's order for the keys it knows; a key it has no label for is shown as the device names it.
  assert.deepEqual(shown, [['vault', true, 'Vault'], ['rmc', false, 'RMC'], ['newapp', true, 'newapp']]);
  await page.reload();
  await waitReady();
  const labels = await page.$$eval('#app-choices label', (els) => els.map((el) => el.textContent));
  assert.deepEqual(labels, ['Fabric', 'Gateway', 'ParcelCourier', 'WebDesk', 'DeskShareService', 'Diskwire',
    'CardImport', 'Vault', 'OffsiteVault', 'RMC']);
});

test('Save with the switch off stores only the switch and says which edits were not stored', async () => {
  assert.equal(await page.isVisible('#enable-hint'), false);
  await page.uncheck('#enable');
  assert.match(await text('enable-hint'), /^While forwarding is off, Save stores only the switch/);
  assert.equal(await page.isVisible('#enable-hint'), true);
  await page.fill('#server', 'other.example');
  await page.check('#transport-udp');
  await page.check('#format-bsd');
  await page.check('#app-rmc');
  await page.click('#save');
  assert.equal(await said('message'), 'Saved: forwarding is off. While it is off the device stores only the switch, '
    + 'so these were not stored: Server, Transport, Message format, Applications to forward. They stay in the form, unsaved.');
  assert.notEqual(await said('message'), 'Saved. Forwarding is off.');
  const marked = await page.$$eval('.unstored', (notes) => notes.map((n) => [n.dataset.field, n.textContent]));
  assert.deepEqual(marked.map(([field]) => field), ['server', 'transport', 'format', 'app_filter']);
  assert.ok(marked.every(([, words]) => words === 'Not stored while forwarding is off.'));
  assert.equal(await page.isVisible('#unsaved'), true);
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'off');
  const stored = await host.call(CLIENT, 'get');
  assert.equal(stored.data.enable, false);
  assert.equal(stored.data.server, '127.0.0.1');

  // Leaving with unsaved changes asks first; after the reload the stored values are back.
  const asked = leaveQuestions.length;
  await page.reload();
  await waitReady();
  assert.deepEqual(leaveQuestions.slice(asked), ['beforeunload']);
  assert.equal(await value('server'), '127.0.0.1');
  assert.equal(await checked('transport-tcp'), true);
  assert.equal(await checked('format-ietf'), true);
  assert.equal(await checked('app-rmc'), false);
  assert.equal(await page.isVisible('#unsaved'), false);
  const quiet = leaveQuestions.length;
  await page.reload();
  await waitReady();
  assert.equal(leaveQuestions.length, quiet, 'no question without unsaved changes');
});

test('two tabs: a save over settings that changed since they were loaded shows what changed; reload or overwrite on purpose', async () => {
  const other = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const b = await newPage(other);
  try {
    await b.goto(`${host.base}/`);
    await b.waitForSelector('#token-dialog[open]');
    await b.fill('#token', host.token);
    await b.press('#token', 'Enter');
    await b.waitForSelector('body[data-ready="true"]');

    // A switches forwarding on with another format; B still shows the old form.
    await page.check('#enable');
    await page.check('#format-bsd');
    await page.click('#save');
    assert.equal(await said('message'), 'Saved. Forwarding is on.');

    const setsOfB = [];
    b.on('request', (r) => {
      if (r.url().endsWith('/webapi/entry') && JSON.parse(r.postData() || '{}').method === 'set') setsOfB.push(r);
    });
    await b.check('#app-gateway');
    assert.equal(await b.isVisible('#unsaved'), true);
    await b.click('#save');
    await b.waitForSelector('#conflict:not([hidden])');
    assert.match(await b.textContent('#conflict-text'), /^Not saved: the settings on the device changed since this page loaded them/);
    assert.deepEqual(await b.$$eval('#conflict-changes li', (items) => items.map((i) => i.textContent)), [
      'Forward logs to a remote server: off before, on now.',
      'Message format: IETF before, BSD now.',
    ]);
    assert.equal(setsOfB.length, 0);
    // B loads what the device has: A's change is kept, B's tick is gone.
    await b.click('#conflict-reload');
    await b.waitForFunction(() => document.getElementById('message').textContent
      === 'Loaded the settings the device has now; the changes made here were dropped.');
    assert.equal(await b.isVisible('#conflict'), false);
    assert.equal(await b.isChecked('#enable'), true);
    assert.equal(await b.isChecked('#format-bsd'), true);
    assert.equal(await b.isChecked('#app-gateway'), false);
    await b.check('#app-gateway');
    await b.click('#save');
    await b.waitForFunction(() => document.getElementById('message').textContent === 'Saved. Forwarding is on.');

    // A, now stale, overwrites on purpose.
    await page.check('#format-ietf');
    await page.click('#save');
    await page.waitForSelector('#conflict:not([hidden])');
    assert.deepEqual(await page.$$eval('#conflict-changes li', (items) => items.map((i) => i.textContent)),
      ['Applications to forward: Vault before, Gateway, Vault now.']);
    await page.click('#conflict-overwrite');
    assert.equal(await said('message'), 'Saved. Forwarding is on.');
    const stored = await host.call(CLIENT, 'get');
    assert.equal(stored.data.format, 'ietf');
    assert.equal(stored.data.app_filter.gateway, false);
    assert.equal(await page.isVisible('#conflict'), false);
  } finally {
    await other.close();
  }
});

test('Test shows its progress and can be cancelled', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/webapi/entry', async (route) => {
    if (JSON.parse(route.request().postData()).method !== 'test') return route.continue();
    await held;
    return route.abort().catch(() => {});
  });
  await page.click('#test');
  await page.waitForSelector('#progress:not([hidden])');
  assert.match(await text('progress-text'), /^Sending a test record to 127\.0\.0\.1 port \d+…$/);
  await page.waitForFunction(() => /^[1-9]\d* s$/.test(document.getElementById('progress-time').textContent));
  assert.equal(await page.isDisabled('#save'), true);
  await page.click('#cancel');
  await page.waitForSelector('#progress', { state: 'hidden' });
  assert.match(await text('message'), /Test cancelled/);
  release();
  await page.unrouteAll({ behavior: 'wait' });
  assert.equal(await page.isDisabled('#save'), false);
});

test('Test calls the server an "ip" when its text is an IP literal, else a "name"', async () => {
  const types = [];
  await page.route('**/webapi/entry', (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method !== 'test') return route.continue();
    types.push(body.params.server_type);
    // Answered here: nothing is looked up or sent.
    return route.fulfill({ contentType: 'application/json', body: '{"success":true}' });
  });
  const cases = [['192.0.2.10', 'ip'], ['2001:db8::1', 'ip'], ['::ffff:192.0.2.1', 'ip'],
    ['logs.example.com', 'name'], ['10.0.0.logs', 'name']];
  for (const [server] of cases) {
    await page.fill('#server', server);
    await page.click('#test');
    assert.match(await said('message'), /Test record sent/);
  }
  await page.unrouteAll({ behavior: 'wait' });
  await page.fill('#server', '127.0.0.1');
  assert.deepEqual(types, cases.map(([, type]) => type));
});

test('Test against a closed port fails at its step; against the receiver it succeeds and the record arrives', async () => {
  const closed = await closedPort();
  await page.fill('#port', String(closed));
  await page.click('#test');
  // The failing step is the one the platform's status reports for this test.
  assert.match(await said('alert'),
    /test record was not sent.* Failing step: connection refused\. Check that the server listens on this port and transport\.$/);
  // The status names the test's target and time.
  await page.waitForFunction((port) => new RegExp(`The last test to 127\\.0\\.0\\.1 port ${port} over TCP failed at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC; failing step: connection refused\\.`).test(
    document.getElementById('status-detail').textContent), closed);
  const reported = await host.call('VEXO.Core.SyslogForward', 'status');
  assert.equal(reported.data.last_test.step, 'connection refused');
  assert.equal(reported.data.last_test.target, `127.0.0.1 port ${closed} (tcp)`);

  await page.fill('#port', String(receiver.port));
  await page.click('#test');
  assert.match(await said('message'), /Test record sent/);
  await page.waitForFunction(() => /The last test record to .* was taken, at /.test(
    document.getElementById('status-detail').textContent));
  const record = await waitFor(() => receiver.records().find((r) => r.program === 'vexo-syslogclient'),
    WAIT_MS, 'the test record');
  assert.equal(record.severity, 'notice');
});

test('a test the device refuses before sending shows no other test\'s step', async () => {
  // A test to a closed port: the device's sender ends it at its step, and the status keeps it.
  const closed = await closedPort();
  await page.fill('#port', String(closed));
  await page.click('#test');
  assert.match(await said('alert'), /Failing step: connection refused\./);
  const earlier = (await host.call('VEXO.Core.SyslogForward', 'status')).data.last_test;
  assert.equal(earlier.target, `127.0.0.1 port ${closed} (tcp)`);

  // Then one to a name that does not resolve: the device answers 5005 before sending and keeps
  // nothing (the reply is the module's, given here so that no name server is asked).
  await page.route('**/webapi/entry', (route) => {
    if (JSON.parse(route.request().postData()).method !== 'test') return route.continue();
    return route.fulfill({ contentType: 'application/json', body: '{"error":{"code":5005,"data":null},"success":false}' });
  });
  await page.fill('#server', 'nx.vexo.test');
  await page.fill('#port', '514');
  await page.click('#test');
  const words = await said('alert');
  assert.match(words, /The device refused the server before anything was sent: the name did not resolve\.$/);
  assert.doesNotMatch(words, /connection refused|Failing step/);
  assert.deepEqual((await host.call('VEXO.Core.SyslogForward', 'status')).data.last_test, earlier);
  await page.unrouteAll({ behavior: 'wait' });

  // The status's step is shown only when its last test is this one: this test's target, and
  // not the last test the status had before the request (the page's clock is not the device's).
  // Each row: the status's last test before and after a 5005 to 192.0.2.10 port 514 (tcp).
  const own = '192.0.2.10 port 514 (tcp)';
  const step = /Failing step: connection refused\./;
  const refused = /before anything was sent: it is not acceptable for its type\.$/;
  const rows = [
    ['this test', null, (t) => ({ target: own, time_seconds: t }), step],
    ['this test, the page\'s clock a minute ahead', (t) => ({ target: own, time_seconds: t - 120 }),
      (t) => ({ target: own, time_seconds: t - 60 }), step],
    ['an earlier test to the same target', (t) => ({ target: own, time_seconds: t - 60 }),
      (t) => ({ target: own, time_seconds: t - 60 }), refused],
    ['a test to another target', null, (t) => ({ target: '192.0.2.10 port 515 (tcp)', time_seconds: t }), refused],
    ['no test yet', null, null, refused],
  ];
  await page.fill('#server', '192.0.2.10');
  await page.fill('#port', '514');
  for (const [label, before, after, expected] of rows) {
    const t = Math.floor(Date.now() / 1000);
    let tested = false;
    await page.route('**/webapi/entry', (route) => {
      const { method } = JSON.parse(route.request().postData());
      if (method === 'test') {
        tested = true;
        return route.fulfill({ contentType: 'application/json', body: '{"error":{"code":5005,"data":null},"success":false}' });
      }
      if (method !== 'status') return route.continue();
      const made = (tested ? after : before) && (tested ? after : before)(t);
      const last = made && { ok: false, step: 'connection refused', reason: 'connection refused', time: new Date(made.time_seconds * 1000).toISOString(), ...made };
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ data: { state: 'off', last_test: last }, success: true }) });
    });
    await page.click('#test');
    const alert = await said('alert');
    assert.match(alert, expected, label);
    if (expected === refused) assert.doesNotMatch(alert, /connection refused|Failing step/, label);
    await page.unrouteAll({ behavior: 'wait' });
  }
  await page.fill('#server', '127.0.0.1');
  await page.fill('#port', String(receiver.port));
});

test('a status while the server is away: waiting vs handed on, why and since when, restarts, the last test; refreshed on the interval', async () => {
  const report = {
    state: 'retrying',
    reason: 'the server does not take records; 3 records wait in the queue',
    last_failure: { reason: 'connection refused', since: '2026-01-01T00:00:05Z', time: '2026-01-01T00:00:09Z' },
    enable: true,
    target: { server: '127.0.0.1', port: receiver.port, protocol: 'tcp', ssl: false, format: 'ietf' },
    instance: {
      running: true, pid: 4242, restarts: 2, last_exit: 'was killed by signal 9', last_exit_time: '2026-01-01T00:00:01Z',
      target: { server: '127.0.0.1', port: receiver.port, protocol: 'tcp', ssl: false, format: 'ietf' },
    },
    delivery: { forwarded: 12, failed: 1, suspended: 1, resumed: 0, queue_memory: 3, queue_disk: 0, discarded: 0 },
    last_test: {
      ok: false, step: 'TLS handshake', reason: 'TLS handshake failed: certificate expired', time: '2026-01-01T00:00:00Z',
      target: 'logs.example port 6514 (tls)',
    },
    certificates: {
      client_ca: { installed: true, subject: 'CN=Mock CA', not_after: '2030-01-31T00:00:00Z', sha256: 'AB:CD:EF' },
      device_ca: { installed: true, subject: 'CN=Device CA', sha256: '01:23:45' },
    },
  };
  await page.route('**/webapi/entry', (route) => {
    if (JSON.parse(route.request().postData()).method !== 'status') return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ data: report, success: true }) });
  });
  // The page's clock is driven by the test from here on, so the refresh interval passes at once.
  await page.clock.install();
  await page.reload();
  await waitReady();
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'retrying');
  assert.equal(await text('status'),
    `Retrying: 127.0.0.1 port ${receiver.port} (TCP, IETF) is not taking records; they are kept until it does.`);
  const facts = await page.$$eval('#status-detail li', (items) => items.map((i) => i.textContent));
  assert.deepEqual(facts, [
    'The server does not take records; 3 records wait in the queue.',
    'The last failure the forwarding service reported: connection refused, since 2026-01-01 00:00:05 UTC.',
    'Waiting for the server: 3 records.',
    // rsyslog's "forwarded" is not "delivered" while the server is away.
    'Handed to the connection: 12 records (not all of them reached the server).',
    'Failed: 1; discarded: 0.',
    'Restarts of forwarding: 2; last exit: was killed by signal 9 at 2026-01-01 00:00:01 UTC.',
    'The last test to logs.example port 6514 over TLS failed at 2026-01-01 00:00:00 UTC; failing step: TLS handshake (certificate expired).',
  ]);
  assert.equal(await text('ca-installed'), 'Installed: CN=Mock CA, valid until 2030-01-31 00:00:00 UTC.');
  assert.equal(await text('ca-fingerprint'), 'Installed CA, SHA-256 fingerprint: AB:CD:EF');
  assert.equal(await text('device-ca-fingerprint'), 'The device\'s CA, SHA-256 fingerprint: 01:23:45');
  assert.equal(await text('device-ca-installed'), 'The device\'s CA: CN=Device CA.');
  // A report that counts waiting records apart: its "forwarded" are the records the server took.
  Object.assign(report, { state: 'forwarding', reason: '' });
  report.delivery = { ...report.delivery, queue_memory: 0, waiting: 0, forwarded: 15, failed: 0 };
  await page.clock.fastForward(10000);
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'forwarding');
  assert.equal(await text('status'), `Forwarding to 127.0.0.1 port ${receiver.port} (TCP, IETF).`);
  assert.deepEqual((await page.$$eval('#status-detail li', (items) => items.map((i) => i.textContent))).slice(0, 3), [
    'The last failure the forwarding service reported: connection refused, since 2026-01-01 00:00:05 UTC.',
    // A TCP connection's taking a record is no word from the server: not "delivered".
    'Handed to the connection: 15 records.',
    'Waiting for the server: 0 records.',
  ]);
  await page.unrouteAll({ behavior: 'wait' });
});

test('a CA made by openssl is uploaded; a file that is none is refused; the device CA downloads', async () => {
  const made = openssl(dir, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-keyout', path.join(dir, 'server-ca.key'), '-out', path.join(dir, 'server-ca.crt'),
    '-days', '2', '-subj', '/CN=Browser Test CA', '-addext', 'basicConstraints=critical,CA:TRUE']);
  assert.equal(made.status, 0, made.output);
  await page.setInputFiles('#ca-file', path.join(dir, 'server-ca.crt'));
  await page.click('#upload');
  assert.match(await said('ca-message'), /was installed/);
  // The status report reads the installed certificate back.
  await page.waitForFunction(() => /^Installed: CN=Browser Test CA, valid until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\.$/.test(
    document.getElementById('ca-installed').textContent));
  assert.equal(fs.readFileSync(path.join(ROOT, 'usr/vexo/etc/vexosyslog/client_keys/ca.crt'), 'utf8'),
    fs.readFileSync(path.join(dir, 'server-ca.crt'), 'utf8'));
  // Its fingerprint, to compare with the server's CA.
  const print = openssl(dir, ['x509', '-in', path.join(dir, 'server-ca.crt'), '-noout', '-fingerprint', '-sha256']);
  assert.equal(print.status, 0, print.output);
  const fingerprint = /=([0-9A-F:]+)/.exec(print.output)[1];
  await page.waitForFunction((f) => document.getElementById('ca-fingerprint').textContent
    === `Installed CA, SHA-256 fingerprint: ${f}`, fingerprint);

  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not a certificate\n');
  await page.setInputFiles('#ca-file', path.join(dir, 'notes.txt'));
  await page.click('#upload');
  await page.waitForSelector('#ca-file[aria-invalid="true"]');
  assert.match(await text('ca-file-error'), /not a usable CA certificate/);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'vexo-device-ca.crt');
  const saved = path.join(dir, 'device-ca.crt');
  await download.saveAs(saved);
  const shown = openssl(dir, ['x509', '-in', saved, '-noout', '-ext', 'basicConstraints']);
  assert.equal(shown.status, 0, shown.output);
  assert.match(shown.output, /CA:TRUE/);
  const verified = openssl(dir, ['verify', '-CAfile', saved, saved]);
  assert.equal(verified.status, 0, verified.output);  // self-signed: a root CA
  assert.match(await said('ca-message'), /downloaded as vexo-device-ca\.crt/);
  // The device CA's fingerprint, as a server that checks client certificates would show it.
  const devicePrint = openssl(dir, ['x509', '-in', saved, '-noout', '-fingerprint', '-sha256']);
  assert.equal(devicePrint.status, 0, devicePrint.output);
  await page.reload();
  await waitReady();
  await page.waitForFunction((f) => document.getElementById('device-ca-fingerprint').textContent
    === `The device's CA, SHA-256 fingerprint: ${f}`, /=([0-9A-F:]+)/.exec(devicePrint.output)[1]);
});

test('a TLS test that fails at the certificate says what to do, and never shows a file path', async () => {
  // A server whose certificate the installed CA did not sign.
  const made = openssl(dir, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-keyout', path.join(dir, 'other.key'), '-out', path.join(dir, 'other.crt'),
    '-days', '2', '-subj', '/CN=Other Server']);
  assert.equal(made.status, 0, made.output);
  const server = new TlsServer(dir, path.join(dir, 'other.crt'), path.join(dir, 'other.key'));
  await server.start();
  try {
    await page.fill('#server', '127.0.0.1');
    await page.fill('#port', String(server.port));
    await page.check('#transport-tls');
    await page.click('#test');
    assert.match(await said('alert'), /Failing step: certificate not trusted \((?!certificate not trusted).+\)\. Upload the server's CA certificate \(the one that signed the server's certificate\) below\.$/);

    // Without the CA directory the page refuses the TLS test as a save is refused, and names
    // no path. (The suite keeps the sandbox's own directory aside already; the one the test
    // uploaded into is moved for a moment.)
    const keys = path.join(ROOT, 'usr/vexo/etc/vexosyslog/client_keys');
    fs.renameSync(keys, `${keys}.moved`);
    try {
      await page.click('#test');
      const words = await said('alert');
      assert.equal(words, 'Not sent. TLS is chosen, but no CA certificate is installed. Upload the server\'s CA certificate first.');
      assert.doesNotMatch(words, /\//);
    } finally {
      fs.renameSync(`${keys}.moved`, keys);
    }
  } finally {
    await server.stop();
  }

  // A certificate for another name, as the status would report it for this test.
  let tested = null;
  await page.route('**/webapi/entry', (route) => {
    const { method, params } = JSON.parse(route.request().postData());
    if (method === 'test') {
      tested = { params, seconds: Math.floor(Date.now() / 1000) };
      return route.fulfill({ contentType: 'application/json', body: '{"error":{"code":5005,"data":null},"success":false}' });
    }
    if (method !== 'status') return route.continue();
    const data = { state: 'off', last_test: tested && { ok: false, step: 'name mismatch', reason: 'name mismatch: the server\'s certificate does not name logs.example', time: new Date(tested.seconds * 1000).toISOString(), time_seconds: tested.seconds, target: `logs.example port ${tested.params.port} (tls)` } };
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ data, success: true }) });
  });
  await page.fill('#server', 'logs.example');
  await page.click('#test');
  assert.match(await said('alert'), /The server's certificate names another host: enter the name its certificate carries as the server, or give the server a certificate for this name\.$/);
  await page.unrouteAll({ behavior: 'wait' });
  await page.fill('#server', '127.0.0.1');
  await page.check('#transport-tcp');
});

test('the receiver goes away: the status says records wait and why, never that they were forwarded; back on a new port', async () => {
  const stored = await host.call(CLIENT, 'get');
  assert.equal(stored.data.enable, true);
  const port = receiver.port;
  await receiver.stop();
  // (The receiver is replaced below; the suite's end stops the new one.)
  for (let i = 0; i < 5; i += 1) {
    const logged = run(['/usr/bin/logger', '-u', INPUT_SOCKET, '-t', 'Vault', '-p', 'user.err', `while away ${i}`]);
    assert.equal(logged.status, 0, logged.output);
  }
  await waitFor(async () => (await host.call('VEXO.Core.SyslogForward', 'status')).data.state === 'retrying',
    60000, 'the status to say "retrying"');
  await page.reload();
  await waitReady();
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'retrying');
  assert.equal(await text('status'),
    `Retrying: 127.0.0.1 port ${port} (TCP, IETF) is not taking records; they are kept until it does.`);
  const facts = await page.$$eval('#status-detail li', (items) => items.map((i) => i.textContent));
  assert.ok(facts.some((f) => /^Waiting for the server: [1-9]\d* records?\.$/.test(f)), facts.join('\n'));
  assert.ok(!facts.some((f) => /^Forwarded: /.test(f)), facts.join('\n'));
  assert.match(facts[0], /^The server does not take records/);

  fs.mkdirSync(path.join(dir, 'rx2'));
  receiver = new Receiver(path.join(dir, 'rx2'));
  await receiver.start();
  await page.fill('#port', String(receiver.port));
  await page.click('#save');
  assert.equal(await said('message'), 'Saved. Forwarding is on.');
  const marker = `back from the page ${process.pid}`;
  const logged = run(['/usr/bin/logger', '-u', INPUT_SOCKET, '-t', 'Vault', '-p', 'user.err', marker]);
  assert.equal(logged.status, 0, logged.output);
  await receiver.waitForRecord(marker, WAIT_MS);
  await showsForwarding();
  assert.equal(await text('status'), `Forwarding to 127.0.0.1 port ${receiver.port} (TCP, IETF).`);
});

test('the page ran with no script error and nothing refused by its security policy', () => {
  assert.deepEqual(problems, []);
});

test('screenshots: desktop and 360 px, light and dark', async () => {
  const out = path.join(BUILD_DIR, 'screenshots');
  fs.mkdirSync(out, { recursive: true });
  await page.reload();
  await waitReady();
  for (const [name, width, height] of [['desktop', 1280, 900], ['360px', 360, 780]]) {
    await page.setViewportSize({ width, height });
    // Nothing may be wider than the window.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), name);
    const backgrounds = new Set();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      backgrounds.add(await page.evaluate(() => getComputedStyle(document.body).backgroundColor));
      await page.screenshot({ path: path.join(out, `settings-page-${name}-${scheme}.png`), fullPage: true });
    }
    assert.equal(backgrounds.size, 2, `${name}: the system's dark mode changes the page`);
  }
});
