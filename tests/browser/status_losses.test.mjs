// What the device lost and why, as the settings page shows it beside the status: the losses
// since forwarding started, the spool's use, the supervisor started again, and the warnings
// (a full spool, records handed to a new server). A status report of the test's own through
// the staged host's page, in headless Chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { Host, launchChromium, scratchDir } from './support.mjs';

const ROOT = process.env.VEXO_ROOT;
const BUILD_DIR = process.env.VEXO_BUILD_DIR;
const WAIT_MS = 20000;

let dir;
let host;
let browser;
let page;
const problems = [];

before(async () => {
  assert.ok(ROOT && BUILD_DIR, 'VEXO_ROOT and VEXO_BUILD_DIR are set by CTest');
  dir = scratchDir(BUILD_DIR, 'browser-losses.');
  host = new Host(ROOT, dir);
  await host.start();
  browser = await launchChromium();
  page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(WAIT_MS);
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the losses, the spool and a supervisor started again are shown with their warnings', async () => {
  const report = {
    state: 'retrying',
    reason: 'the server does not take records; 2240 records wait',
    enable: true,
    target: { server: '127.0.0.1', port: 5514, protocol: 'tcp', ssl: false, format: 'ietf' },
    instance: {
      running: true, pid: 4242, restarts: 0, supervised: true, supervisor_pid: 4240,
      supervisor_restarts: 1, supervisor_restarted: '2026-12-25T02:40:03Z',
      target: { server: '127.0.0.1', port: 5514, protocol: 'tcp', ssl: false, format: 'ietf' },
    },
    delivery: { forwarded: 0, waiting: 2240, failed: 0, queue_memory: 0, queue_disk: 2240, discarded: 17760 },
    losses: { since: '2026-12-25T02:40:01Z', records: 17760, spool_full: 17757, queue_full: 3, rate_limited_messages: 0 },
    spool: { bytes: 999000, limit_bytes: 1000000, used_percent: 99, warn_percent: 80 },
    handed_over: null,
    warnings: [
      '17757 records were discarded since 2026-12-25T02:40:01Z because the spool was full (the newest go, the oldest are kept)',
      'the spool holds 99% of its bound (999000 of 1000000 bytes): once it is full the newest records are discarded',
    ],
    certificates: {},
  };
  await page.route('**/webapi/entry', (route) => {
    if (JSON.parse(route.request().postData()).method !== 'status') return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ data: report, success: true }) });
  });
  await page.goto(`${host.base}/`);
  await page.waitForSelector('#token-dialog[open]');
  await page.fill('#token', host.token);
  await page.press('#token', 'Enter');
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'retrying');
  const facts = await page.$$eval('#status-detail li', (items) => items.map((i) => i.textContent));
  for (const fact of [
    'Lost since 2026-12-25 02:40:01 UTC: 17760 records (17757 because the spool was full, 3 because a memory queue was full).',
    'Spool: 99% of its bound used.',
    'Its supervisor ended unexpectedly and was started again: 1 time, last at 2026-12-25 02:40:03 UTC.',
  ]) {
    assert.ok(facts.includes(fact), `${fact}\nnot in:\n${facts.join('\n')}`);
  }
  const warning = await page.textContent('#status-warning');
  assert.match(warning, /17757 records were discarded since 2026-12-25 02:40:01 UTC because the spool was full \(the newest go, the oldest are kept\)\./);
  assert.match(warning, /The spool holds 99% of its bound/);
  // Nothing lost: said so, and no spool figure while it is empty.
  Object.assign(report, { losses: { since: '2026-12-25T02:40:01Z', records: 0, spool_full: 0, queue_full: 0 },
    spool: { bytes: 0, limit_bytes: 1000000, used_percent: 0, warn_percent: 80 }, warnings: [] });
  await page.reload();
  await page.waitForFunction(() => [...document.querySelectorAll('#status-detail li')]
    .some((li) => li.textContent === 'Lost since 2026-12-25 02:40:01 UTC: none.'));
  const calm = await page.$$eval('#status-detail li', (items) => items.map((i) => i.textContent));
  assert.ok(!calm.some((f) => f.startsWith('Spool:')), calm.join('\n'));
  // A crash's loss is known only as its bound: nothing is said to be lost for certain, nor none.
  Object.assign(report.losses, { crashes: 2, crash_lost_up_to: 756, crash_since: '2026-12-25T02:41:00Z' });
  await page.reload();
  await page.waitForFunction(() => [...document.querySelectorAll('#status-detail li')]
    .some((li) => li.textContent === 'Lost since 2026-12-25 02:40:01 UTC: none counted.'));
  const crashed = await page.$$eval('#status-detail li', (items) => items.map((i) => i.textContent));
  assert.ok(crashed.includes('Up to 756 records may be lost in 2 crashes of the forwarding service since 2026-12-25 02:41:00 UTC.'),
    crashed.join('\n'));
  // A full file system under the queues: its bound since when, in the facts and at the row.
  Object.assign(report.losses, { crashes: 0, no_space_lost_up_to: 15535, no_space_since: '2026-12-25T02:42:00Z' });
  report.destinations = [{
    id: 1, primary: true, enable: true, state: 'waiting', reason: 'the server does not take records; 10 records wait',
    target: report.target, backup_of: null, last_failure: null,
    delivery: {
      forwarded: 0, forwarded_means: 'handed to the connection', waiting: 10, failed: 0, discarded: 0,
      possibly_lost: 15535, no_space_since: '2026-12-25T02:42:00Z',
    },
  }];
  await page.reload();
  await page.waitForFunction(() => /possibly lost/.test(document.querySelector('#dest-row-1 .dest-lost')?.textContent || ''));
  assert.equal(await page.textContent('#dest-row-1 .dest-lost'), '0 records; up to 15535 records possibly lost since 2026-12-25 02:42:00 UTC');
  const full = await page.$$eval('#status-detail li', (items) => items.map((i) => i.textContent));
  assert.ok(full.includes('Up to 15535 records may be lost since 2026-12-25 02:42:00 UTC: the file system of the queues was full.'),
    full.join('\n'));
  await page.unrouteAll({ behavior: 'wait' });
  assert.deepEqual(problems, []);
});
