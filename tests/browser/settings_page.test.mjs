// The settings page in real headless Chromium against the staged host, its module and the
// real forwarding service, with rsyslogd receivers on loopback. One browser for the suite;
// the steps build on each other in order, as a person would use the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { chromium } from 'playwright-core';

import {
  Host, Receiver, SetAside, closedPort, findChromium, openssl, run, waitFor,
} from './support.mjs';

const ROOT = process.env.VEXO_ROOT;
const BUILD_DIR = process.env.VEXO_BUILD_DIR;
const CLIENT = 'VEXO.Core.SyslogClient';
const INPUT_SOCKET = path.join(ROOT || '', 'run/vexosyslog/input.sock');
const SEVERITIES = ['emerg', 'alert', 'crit', 'err', 'warning', 'notice', 'info', 'debug'];
const APPS = ['fabric', 'gateway', 'parcel', 'webdesk', 'lanshare', 'diskwire', 'cardimport',
  'vault', 'offsite', 'rmc'];
const WAIT_MS = 20000;  // for anything the page or the device does; roomy for a loaded machine

let dir;
let host;
let receiver;
let browser;
let page;
let asides = [];
const problems = [];

before(async () => {
  assert.ok(ROOT && BUILD_DIR, 'VEXO_ROOT and VEXO_BUILD_DIR are set by CTest');
  fs.mkdirSync(path.join(BUILD_DIR, 'scratch'), { recursive: true });
  dir = fs.mkdtempSync(path.join(BUILD_DIR, 'scratch', 'browser.'));
  // A fresh device: no settings, no CA of either kind, an empty forwarding queue.
  asides = ['etc/vexosyslog/client.conf', 'usr/vexo/etc/vexosyslog/client_keys',
    'usr/vexo/etc/vexosyslog/keys', 'var/spool/vexosyslog'].map((p) => new SetAside(path.join(ROOT, p)));
  host = new Host(ROOT, dir);
  await host.start();
  fs.mkdirSync(path.join(dir, 'rx'));
  receiver = new Receiver(path.join(dir, 'rx'));
  await receiver.start();
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // No traffic of Chromium's own: the tests reach nothing beyond loopback.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-proxy-server'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  // Script errors and refused inline code or styles would show here.
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) problems.push(`console: ${msg.text()}`);
  });
  page.on('response', (r) => {
    // The API's own faults are replies the page reads; any other failed load is a fault of the page.
    if (r.status() >= 400 && !r.url().endsWith('/webapi/entry')) problems.push(`${r.status()} ${r.url()}`);
  });
});

after(async () => {
  // Forwarding off through the API, the way it was switched on; then what the test started.
  try {
    if (host && host.base) await host.call(CLIENT, 'set', { enable: false });
  } catch {
    // the host is gone; the instance is stopped by its pid below
  }
  const pidFile = path.join(ROOT, 'run/vexosyslog/rsyslogd.pid');
  if (fs.existsSync(pidFile)) {
    const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
    try {
      if (pid > 0) process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  if (browser) await browser.close();
  if (receiver) await receiver.stop();
  if (host) await host.stop();
  for (const aside of asides.reverse()) aside.restore();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const checked = (id) => page.isChecked(`#${id}`);
const value = (id) => page.inputValue(`#${id}`);
const text = (id) => page.textContent(`#${id}`);

// The text of a message region, once the page has put one there (empty regions stay in place).
async function said(id) {
  await page.waitForFunction((i) => document.getElementById(i).textContent.trim() !== '', id);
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
  assert.equal(await checked('protocol-udp'), true);
  assert.equal(await checked('ssl'), false);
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

test('a bad port is marked and nothing is sent; a field the device refuses is marked', async () => {
  const before = sent.length;
  for (const bad of ['70000', '-1', 'abc', '']) {
    await page.fill('#port', bad);
    await page.click('#save');
    await page.waitForSelector('#port[aria-invalid="true"]');
    assert.match(await text('port-error'), /0 to 65535/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'port');
  }
  assert.deepEqual(sent.slice(before).filter((m) => m === 'set'), []);
  assert.match(await text('alert'), /nothing was sent/);

  // The device's own check: a protocol it does not know, put into the request on its way.
  await page.fill('#port', '514');
  await page.route('**/webapi/entry', (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method === 'set') body.params.protocol = 'sctp';
    return route.continue({ postData: JSON.stringify(body) });
  });
  await page.click('#save');
  await page.waitForSelector('#protocol[aria-invalid="true"]');
  await page.unroute('**/webapi/entry');
  assert.match(await text('protocol-error'), /not one the device accepts/);
  assert.match(await text('alert'), /"protocol"/);
  assert.equal(await page.getAttribute('#port', 'aria-invalid'), null);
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
    assert.match(words, /^Not saved as asked\. [A-Z]/, String(code));
    assert.doesNotMatch(words, /reported error/, String(code));
    if (code < 1000) assert.match(words, /\(the device said: The host names the fault here\.\)$/, String(code));
  }
  code = 4242;
  await page.click('#save');
  assert.match(await said('alert'), /reported error 4242/);
  await page.unroute('**/webapi/entry');
});

test('Save forwards: a logger record arrives at the receiver and a reload shows the saved values', async () => {
  await page.check('#enable');
  await page.fill('#server', '127.0.0.1');
  await page.fill('#port', String(receiver.port));
  await page.check('#protocol-tcp');
  await page.check('#format-ietf');
  for (const s of SEVERITIES) await page.setChecked(`#level-${s}`, s === 'err' || s === 'warning');
  await page.check('#app-vault');
  await page.click('#save');
  assert.equal(await said('message'), 'Saved. Forwarding is on.');
  // The platform's status report, read again after the save: the instance forwards there.
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'forwarding');
  assert.equal(await text('status'), `Forwarding to 127.0.0.1 port ${receiver.port} (TCP, IETF).`);

  const marker = `saved from the page ${process.pid}`;
  const logged = run(['/usr/bin/logger', '-u', INPUT_SOCKET, '-t', 'Vault', '-p', 'user.err', marker]);
  assert.equal(logged.status, 0, logged.output);
  const record = await receiver.waitForRecord(marker, WAIT_MS);
  assert.equal(record.program, 'Vault');
  assert.equal(record.severity, 'err');
  assert.equal(record.protocolVersion, '1');  // IETF

  await page.reload();
  await waitReady();
  assert.equal(await checked('enable'), true);
  assert.equal(await value('server'), '127.0.0.1');
  assert.equal(await value('port'), String(receiver.port));
  assert.equal(await checked('protocol-tcp'), true);
  assert.equal(await checked('format-ietf'), true);
  for (const s of SEVERITIES) assert.equal(await checked(`level-${s}`), s === 'err' || s === 'warning', s);
  for (const a of APPS) assert.equal(await checked(`app-${a}`), a === 'vault', a);
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'forwarding');
});

test('a stored filter ticks its severities by their aliases and in any case', async () => {
  const show = async (filter) => {
    await page.route('**/webapi/entry', async (route) => {
      if (JSON.parse(route.request().postData()).method !== 'get') return route.continue();
      const response = await route.fetch();
      const reply = await response.json();
      reply.data.level_filter = filter;
      return route.fulfill({ response, json: reply });
    });
    await page.reload();
    await waitReady();
    await page.unroute('**/webapi/entry');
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
    if (JSON.parse(route.request().postData()).method !== 'get') return route.continue();
    const response = await route.fetch();
    const reply = await response.json();
    reply.data.app_filter = { newapp: true, rmc: false, vault: true };
    return route.fulfill({ response, json: reply });
  });
  await page.reload();
  await waitReady();
  await page.unroute('**/webapi/entry');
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
  await page.unroute('**/webapi/entry');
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
    ['logs.example.com', 'name'], ['300.1.2.3', 'name']];
  for (const [server] of cases) {
    await page.fill('#server', server);
    await page.click('#test');
    assert.match(await said('message'), /Test record sent/);
  }
  await page.unroute('**/webapi/entry');
  await page.fill('#server', '127.0.0.1');
  assert.deepEqual(types, cases.map(([, type]) => type));
});

test('Test against a closed port fails at its step; against the receiver it succeeds and the record arrives', async () => {
  const closed = await closedPort();
  await page.fill('#port', String(closed));
  await page.click('#test');
  // The failing step is the one the platform's status reports for this test.
  assert.match(await said('alert'), /test record was not sent.* Failing step: connection refused\.$/);
  await page.waitForFunction(() => /The last test failed; failing step: connection refused\./.test(
    document.getElementById('status-detail').textContent));
  const reported = await host.call('VEXO.Core.SyslogForward', 'status');
  assert.equal(reported.data.last_test.step, 'connection refused');
  assert.equal(reported.data.last_test.target, `127.0.0.1 port ${closed} (tcp)`);

  await page.fill('#port', String(receiver.port));
  await page.click('#test');
  assert.match(await said('message'), /Test record sent/);
  await page.waitForFunction(() => /The last test record was taken\./.test(
    document.getElementById('status-detail').textContent));
  const record = await waitFor(() => receiver.records().find((r) => r.program === 'vexo-syslogclient'),
    WAIT_MS, 'the test record');
  assert.equal(record.severity, 'notice');
});

test('a status the page has not seen yet (retrying) is shown, and refreshed on the interval', async () => {
  const report = {
    state: 'retrying',
    reason: 'connection refused',
    enable: true,
    target: { server: '127.0.0.1', port: receiver.port, protocol: 'tcp', ssl: false, format: 'ietf' },
    delivery: { forwarded: 12, failed: 1, suspended: 1, resumed: 0, queue_memory: 3, queue_disk: 0, discarded: 0 },
    last_test: { ok: false, step: 'TLS handshake', reason: 'TLS handshake failed: certificate expired', time: '2026-01-01T00:00:00Z', target: '' },
    certificates: { client_ca: { installed: true, subject: 'CN=Mock CA', not_after: '2030-01-31T00:00:00Z' } },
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
  assert.match(await text('status'), /^Retrying/);
  assert.match(await text('status-detail'),
    /^Connection refused\. Server: 127\.0\.0\.1 port \d+ \(TCP, IETF\)\. Forwarded 12, failed 1, discarded 0\. The last test failed; failing step: TLS handshake \(TLS handshake failed: certificate expired\)\.$/);
  assert.equal(await text('ca-installed'), 'Installed: CN=Mock CA, valid until 2030-01-31.');
  Object.assign(report, { state: 'forwarding', reason: '' });
  await page.clock.fastForward(10000);
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'forwarding');
  assert.equal(await text('status'), `Forwarding to 127.0.0.1 port ${receiver.port} (TCP, IETF).`);
  await page.unroute('**/webapi/entry');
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
  await page.waitForFunction(() => /^Installed: CN=Browser Test CA, valid until \d{4}-\d\d-\d\d\.$/.test(
    document.getElementById('ca-installed').textContent));
  assert.equal(fs.readFileSync(path.join(ROOT, 'usr/vexo/etc/vexosyslog/client_keys/ca.crt'), 'utf8'),
    fs.readFileSync(path.join(dir, 'server-ca.crt'), 'utf8'));

  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not a certificate\n');
  await page.setInputFiles('#ca-file', path.join(dir, 'notes.txt'));
  await page.click('#upload');
  await page.waitForSelector('#ca-file[aria-invalid="true"]');
  assert.match(await text('ca-file-error'), /not a usable CA certificate/);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'ca.crt');
  const saved = path.join(dir, 'device-ca.crt');
  await download.saveAs(saved);
  const shown = openssl(dir, ['x509', '-in', saved, '-noout', '-ext', 'basicConstraints']);
  assert.equal(shown.status, 0, shown.output);
  assert.match(shown.output, /CA:TRUE/);
  const verified = openssl(dir, ['verify', '-CAfile', saved, saved]);
  assert.equal(verified.status, 0, verified.output);  // self-signed: a root CA
  assert.match(await said('ca-message'), /downloaded as ca\.crt/);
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
