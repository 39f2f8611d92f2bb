// What the browser tests run against: the staged host on an OS-chosen loopback port, real
// rsyslogd receivers, sandbox files set aside, and bounded waits. Every process started
// here is stopped by its own pid.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import dgram from 'node:dgram';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; throws after `timeoutMs`.
export async function waitFor(probe, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(20);
  }
}

// Chromium from the CHROMIUM setting, else the first one on PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return fs.existsSync(process.env.CHROMIUM) ? process.env.CHROMIUM : '';
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return '';
}

// Headless Chromium with no traffic of its own, so that a test reaches nothing beyond
// loopback; `env` its environment when given. playwright-core is loaded here, not above, so
// that run.mjs can say it is missing.
export async function launchChromium(env) {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    ...(env ? { env } : {}),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-proxy-server'],
  });
}

// A new directory of a test's own under the build directory's scratch/, named `prefix`
// and a suffix of its own.
export function scratchDir(buildDir, prefix) {
  fs.mkdirSync(path.join(buildDir, 'scratch'), { recursive: true });
  return fs.mkdtempSync(path.join(buildDir, 'scratch', prefix));
}

// Notes in `problems` every script error of page `p` and every error it logs to the console
// (other than a failed load, which the API's refusals are).
export function noteScriptProblems(p, problems) {
  p.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  p.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) problems.push(`console: ${msg.text()}`);
  });
}

// Stops the forwarding instance that the staged host started under `root`, by the pid in
// its pid file (nothing when there is none or it is gone).
export function stopForwardingInstance(root) {
  const pidFile = path.join(root, 'run/vexosyslog/rsyslogd.pid');
  if (fs.existsSync(pidFile)) {
    const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
    try {
      if (pid > 0) process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
}

// A child process that is waited for, stopped by its pid, and whose output is kept.
class Child {
  constructor(argv, outFile) {
    this.out = fs.openSync(outFile, 'a');
    this.outFile = outFile;
    this.proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', this.out, this.out] });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
    this.done = false;
    this.exited.then(() => { this.done = true; });
  }

  get pid() { return this.proc.pid; }

  output() {
    try {
      return fs.readFileSync(this.outFile, 'utf8');
    } catch {
      return '';
    }
  }

  // SIGTERM, then SIGKILL after `graceMs`; resolves once the process is gone. A second stop
  // (a test's own, then the suite's end) does nothing.
  async stop(graceMs = 10000) {
    if (!this.done) {
      process.kill(this.pid, 'SIGTERM');
      const late = setTimeout(() => process.kill(this.pid, 'SIGKILL'), graceMs);
      await this.exited;
      clearTimeout(late);
    }
    if (this.out !== null) fs.closeSync(this.out);
    this.out = null;
  }
}

// The staged host program serving the staged page and modules on 127.0.0.1:0, with a
// token file and upload directory of the test's own (and `extra` arguments of serve).
// `resolver`, when given (a PrivateResolver), is the only name server the host and what it
// starts ask.
export class Host {
  constructor(root, dir, extra = [], resolver = null) {
    this.root = root;
    this.dir = dir;
    this.extra = extra;
    this.resolver = resolver;
  }

  async start() {
    const portFile = path.join(this.dir, 'host.port');
    this.child = new Child([
      ...(this.resolver ? this.resolver.wrapper() : []),
      path.join(this.root, 'usr/sbin/vexo-webapi'), '--log-stderr', 'serve',
      '--listen', '127.0.0.1:0', '--port-file', portFile,
      '--token-file', path.join(this.dir, 'token'), '--upload-dir', path.join(this.dir, 'uploads'),
      ...this.extra,
    ], path.join(this.dir, 'host.log'));
    const port = await waitFor(() => {
      if (this.child.done) throw new Error(`the host exited: ${this.child.output()}`);
      const text = fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8') : '';
      return text.endsWith('\n') ? text.trim() : '';
    }, 20000, 'the host to serve');
    this.base = `http://127.0.0.1:${port}`;
    this.token = fs.readFileSync(path.join(this.dir, 'token'), 'utf8').trim();
  }

  // One request, as any client makes it.
  async call(api, method, params = {}) {
    const response = await fetch(`${this.base}/webapi/entry`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ api, version: 1, method, params }),
    });
    return response.json();
  }

  async stop() {
    if (this.child) await this.child.stop(20000);
  }

  log() { return this.child ? this.child.output() : ''; }
}

// A name server of the test's own on a loopback address of this process's own, answering
// every query "no such name" (NXDOMAIN) at once, and the resolver files that name it alone:
// a program started through `wrapper()` runs in a private mount namespace with them bound
// over /etc/resolv.conf, /etc/hosts and /etc/nsswitch.conf ("hosts: files dns"), so that its
// lookups reach nothing beyond loopback and a name that does not resolve fails fast. The real
// files are never written. Needs root.
export class PrivateResolver {
  constructor(dir) {
    this.dir = dir;
    this.queries = 0;
    // All 22 bits a pid can have go into the address (tests in other processes share loopback).
    const pid = process.pid;
    this.address = `127.${64 + (pid >> 16)}.${(pid >> 8) & 255}.${pid & 255}`;
  }

  async start() {
    fs.writeFileSync(path.join(this.dir, 'resolv.conf'), `nameserver ${this.address}\noptions timeout:5 attempts:1\n`);
    fs.writeFileSync(path.join(this.dir, 'hosts'), '127.0.0.1 localhost\n::1 localhost ip6-localhost\n');
    fs.writeFileSync(path.join(this.dir, 'nsswitch.conf'), 'hosts: files dns\n');
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (query, peer) => {
      const answer = nxdomain(query);
      if (!answer) return;
      this.queries += 1;
      this.socket.send(answer, peer.port, peer.address);
    });
    await new Promise((resolve, reject) => {
      this.socket.once('error', reject);
      this.socket.bind(53, this.address, resolve);
    });
  }

  // The argument vector that runs a program (appended to it) with these resolver files.
  wrapper() {
    const file = (name) => path.join(this.dir, name);
    return ['/usr/bin/unshare', '--mount', '--propagation', 'private', '/bin/sh', '-c',
      'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && mount --bind "$3" /etc/nsswitch.conf'
      + ' && shift 3 && exec "$@"', 'resolver', file('resolv.conf'), file('hosts'), file('nsswitch.conf')];
  }

  stop() {
    if (this.socket) this.socket.close();
    this.socket = null;
  }
}

// The answer "no such name" to a DNS query: its header (the same id, a response, recursion as
// asked and available, NXDOMAIN) and its question; null for what is no query.
function nxdomain(query) {
  if (query.length < 12 || (query[2] & 0x80) !== 0 || query.readUInt16BE(4) !== 1) return null;
  let at = 12;
  while (at < query.length && query[at] !== 0) at += query[at] + 1;
  const end = at + 5;
  if (end > query.length) return null;
  const answer = Buffer.from(query.subarray(0, end));
  answer[2] = 0x80 | (query[2] & 0x79);
  answer[3] = 0x80 | 3;
  answer.writeUInt16BE(0, 6);
  answer.writeUInt16BE(0, 8);
  answer.writeUInt16BE(0, 10);
  return answer;
}

const quoted = (text) => `"${text.replace(/["\\]/g, (c) => `\\${c}`)}"`;

// A real rsyslogd receiving TCP (or with `{ relp: true }` RELP, Debian's imrelp) on 127.0.0.1
// (port chosen by the OS), writing one JSON line per record; imuxsock is loaded with the system
// socket off, so /dev/log is never touched.
export class Receiver {
  constructor(dir, { relp = false } = {}) {
    this.dir = dir;
    this.relp = relp;
    fs.mkdirSync(path.join(dir, 'work'), { recursive: true, mode: 0o700 });
  }

  async start() {
    const portFile = path.join(this.dir, 'port');
    const fields = [['program', 'programname'], ['msg', 'msg'], ['severity', 'syslogseverity-text'],
      ['protocolVersion', 'protocol-version'], ['tag', 'syslogtag'], ['host', 'hostname'],
      ['facility', 'syslogfacility-text'], ['raw', 'rawmsg']];
    const conf = [
      'module(load="imuxsock" SysSock.Use="off")',
      `global(workDirectory=${quoted(path.join(this.dir, 'work'))} processInternalMessages="on")`,
      'template(name="rx" type="list" option.jsonf="on") {',
      ...fields.map(([out, name]) => `  property(outname="${out}" name="${name}" format="jsonf")`),
      '}',
      // Over RELP a record is written before imrelp acknowledges it (no queue between).
      `ruleset(name="rx"${this.relp ? ' queue.type="Direct"' : ''}) { action(type="omfile" file=${quoted(path.join(this.dir, 'received.log'))} template="rx") }`,
      `action(type="omfile" file=${quoted(path.join(this.dir, 'rsyslogd-internal.log'))})`,
      ...(this.relp ? ['module(load="imrelp")', 'input(type="imrelp" address="127.0.0.1" port="0" ruleset="rx")']
        : ['module(load="imtcp")', `input(type="imtcp" address="127.0.0.1" port="0" listenPortFileName=${quoted(portFile)} ruleset="rx")`]),
      '',
    ].join('\n');
    const confFile = path.join(this.dir, 'receiver.conf');
    fs.writeFileSync(confFile, conf);
    this.child = new Child(['/usr/sbin/rsyslogd', '-n', '-f', confFile, '-i', path.join(this.dir, 'rsyslogd.pid')],
      path.join(this.dir, 'rsyslogd.out'));
    this.port = Number(await waitFor(() => {
      if (this.child.done) throw new Error(`rsyslogd exited: ${this.child.output()}`);
      if (this.relp) return listeningPortOf(this.child.pid);
      return fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8').trim() : '';
    }, 10000, 'the receiver\'s port'));
    // imtcp writes its port file before it listens: ready once the kernel shows the socket.
    const local = `0100007F:${this.port.toString(16).toUpperCase().padStart(4, '0')}`;
    await waitFor(() => fs.readFileSync('/proc/net/tcp', 'utf8').split('\n')
      .some((line) => { const f = line.trim().split(/\s+/); return f[1] === local && f[3] === '0A'; }),
    10000, 'the receiver to listen');
  }

  records() {
    let text = '';
    try {
      text = fs.readFileSync(path.join(this.dir, 'received.log'), 'utf8');
    } catch {
      return [];
    }
    return text.split('\n').flatMap((line) => {
      try {
        return [JSON.parse(line)];
      } catch {
        return [];  // empty, or still being written
      }
    });
  }

  // The first record whose message contains `text`, waiting up to `timeoutMs`.
  waitForRecord(text, timeoutMs) {
    return waitFor(() => this.records().find((r) => r.msg.includes(text)), timeoutMs,
      `a record with "${text}" at the receiver`);
  }

  async stop() {
    if (this.child) await this.child.stop();
  }
}

// The port of a TCP socket on 127.0.0.1 that process `pid` listens on (0: none yet), from the
// kernel's table of sockets and the process's descriptors.
function listeningPortOf(pid) {
  let inodes;
  try {
    inodes = new Set(fs.readdirSync(`/proc/${pid}/fd`).flatMap((fd) => {
      try {
        const found = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
        return found ? [found[1]] : [];
      } catch {
        return [];
      }
    }));
  } catch {
    return 0;
  }
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[3] === '0A' && f[1].startsWith('0100007F:') && inodes.has(f[9])) return parseInt(f[1].split(':')[1], 16);
  }
  return 0;
}

// A loopback port that nothing listens on: the OS chose it for a moment and it was closed.
export function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A sandbox file or directory moved aside for the test and put back afterwards, dropping
// what the test left in its place; what a killed run left aside is the original.
export class SetAside {
  constructor(file) {
    this.file = file;
    this.saved = `${file}.set-aside`;
    if (fs.existsSync(this.saved)) {
      fs.rmSync(file, { recursive: true, force: true });
      fs.renameSync(this.saved, file);
    }
    this.had = fs.existsSync(file);
    if (this.had) fs.renameSync(file, this.saved);
  }

  restore() {
    fs.rmSync(this.file, { recursive: true, force: true });
    if (this.had) fs.renameSync(this.saved, this.file);
  }
}

// Runs a program with an argument vector; its exit status and output.
export function run(argv, env = process.env) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', env, timeout: 30000 });
  return { status: r.status, output: `${r.stdout || ''}${r.stderr || ''}` };
}

// openssl with a private, empty configuration (never the system's).
export function openssl(dir, args) {
  const conf = path.join(dir, 'openssl-test.cnf');
  if (!fs.existsSync(conf)) fs.writeFileSync(conf, '\n');
  return run(['/usr/bin/openssl', ...args], { ...process.env, OPENSSL_CONF: conf });
}

// `openssl s_server` on an OS-chosen loopback port with the given certificate and key: a TLS
// server that a test record reaches (or fails to trust) and that is stopped by its pid. In its
// -www mode it never reads its standard input, whose end would close each connection.
export class TlsServer {
  constructor(dir, cert, key) {
    this.dir = dir;
    this.cert = cert;
    this.key = key;
  }

  async start() {
    const conf = path.join(this.dir, 'openssl-test.cnf');
    if (!fs.existsSync(conf)) fs.writeFileSync(conf, '\n');
    const out = path.join(this.dir, `s_server.${Date.now()}.out`);
    this.child = new Child(['/usr/bin/env', `OPENSSL_CONF=${conf}`, '/usr/bin/openssl', 's_server',
      '-www', '-accept', '127.0.0.1:0', '-cert', this.cert, '-key', this.key], out);
    // It prints the address once it listens.
    this.port = Number(await waitFor(() => {
      if (this.child.done) throw new Error(`openssl s_server exited: ${this.child.output()}`);
      const found = /ACCEPT 127\.0\.0\.1:(\d+)/.exec(this.child.output());
      return found ? found[1] : '';
    }, 10000, 'openssl s_server to listen'));
  }

  async stop() {
    if (this.child) await this.child.stop();
  }
}

// Each state of the page is looked at in these four forms.
const FORMS = [
  { width: 1280, height: 800, scheme: 'light' }, { width: 1280, height: 800, scheme: 'dark' },
  { width: 360, height: 740, scheme: 'light' }, { width: 360, height: 740, scheme: 'dark' },
];
let axeSource = null;

// The page's words on every state: counts that agree with their number, one style of time,
// transports in capitals, no parentheses inside parentheses, nothing called delivered.
async function checkWords(page, what) {
  const all = await page.evaluate(() => document.querySelector('main').innerText);
  assert.doesNotMatch(all, /\b1 records\b|\b(?:[02-9]|\d\d+) record\b(?! that| wait)/, `${what}: counts and their plurals`);
  assert.doesNotMatch(all, /\d{4}-\d\d-\d\dT\d\d:\d\d/, `${what}: ISO times`);
  assert.doesNotMatch(all, /\((?:tcp|udp|tls)\)/, `${what}: transports in capitals`);
  assert.doesNotMatch(all, /\([^()]*\(/, `${what}: parentheses inside parentheses`);
  assert.doesNotMatch(all, /rsyslog/, `${what}: the forwarding service by its own name`);
  const table = await page.evaluate(() => [...document.querySelectorAll('#dest-list tr.dest')].map((tr) => tr.innerText).join('\n'));
  assert.doesNotMatch(table, /deliver/i, `${what}: nothing in the table called delivered`);
}

// axe-core (from the lock file) on the page as it is, at 1280x800 and 360x740, light and dark:
// 0 violations, nothing wider than the window, and the page's words.
export async function checkPageForms(page, what) {
  if (axeSource === null) {
    axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  }
  for (const form of FORMS) {
    await page.setViewportSize({ width: form.width, height: form.height });
    await page.emulateMedia({ colorScheme: form.scheme });
    const label = `${what} at ${form.width}x${form.height}, ${form.scheme}`;
    const result = await page.evaluate(async (source) => {
      if (!window.axe) (0, eval)(source);
      const r = await window.axe.run(document, { resultTypes: ['violations'] });
      return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join('; ')}`);
    }, axeSource);
    assert.deepEqual(result, [], `${label}: axe-core violations`);
    const wide = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      return [...document.querySelectorAll('main *')].filter((el) => {
        const box = el.getBoundingClientRect();
        return box.width > 0 && el.offsetParent !== null && box.right > width + 1;
      }).map((el) => `${el.tagName.toLowerCase()}#${el.id || ''}.${el.className || ''}`).slice(0, 5);
    });
    assert.deepEqual(wide, [], `${label}: elements past the window's edge`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.emulateMedia({ colorScheme: 'light' });
  await checkWords(page, what);
}
