// The forwarding status as the platform's status report tells it, read on an interval.
import { call, CLIENT_API, STATUS_API, storedToken } from './api.js';
import { engineWords, failureText, withoutPaths } from './words.js';

const $ = (id) => document.getElementById(id);

const STATE_WORDS = {
  off: 'Off: nothing is forwarded.',
  forwarding: 'Forwarding.',
  starting: 'Starting.',
  retrying: 'Retrying: the server is not taking records; they are kept until it does.',
  failed: 'Failed: nothing is forwarded.',
  unknown: 'Not known: the device could not read its own figures.',
};

export function describeTarget(target) {
  if (!target || !target.server) return '';
  // A RELP target names its transport; the others by their protocol and TLS switch.
  const relp = { relp: 'RELP', 'relp-tls': 'RELP over TLS' }[target.transport];
  const transport = relp || (target.ssl ? 'TLS' : String(target.protocol || '').toUpperCase());
  const parts = [transport, String(target.format || '').toUpperCase()].filter(Boolean);
  return `${target.server} port ${target.port}${parts.length ? ` (${parts.join(', ')})` : ''}`;
}

// "STEP" or "STEP (DETAIL)" of a failed test: the reason without the step's name it repeats
// ("certificate not trusted: self-signed certificate" is "certificate not trusted (self-signed
// certificate)"), and only when it says more.
export function stepWords(test) {
  const step = String(test.step || '');
  let detail = withoutPaths(test.reason);
  if (step && detail.startsWith(step)) detail = detail.slice(step.length).replace(/^( failed)?:\s*/, '');
  return `${step}${detail && detail !== step ? ` (${detail})` : ''}`;
}

// The platform's reasons are phrases ("the server does not take records; ..."): one sentence each.
function sentence(text) {
  const t = engineWords(withoutPaths(text)).replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z/g, (time) => when(time))
    .replace(/\b1 records\b/g, '1 record');
  if (!t) return '';
  return `${t[0].toUpperCase()}${t.slice(1)}${/[.!?]$/.test(t) ? '' : '.'}`;
}

// A time of the status report (UTC, ISO 8601) as the page shows it.
export function when(time) {
  return time ? String(time).replace('T', ' ').replace(/(\.\d+)?Z$/, ' UTC') : '';
}

function showStatus(state, text, facts, warning = '') {
  $('status').dataset.state = state;
  if ($('status').textContent !== text) $('status').textContent = text;
  $('status-warning').textContent = warning;
  $('status-warning').hidden = !warning;
  $('status-detail').replaceChildren(...facts.filter(Boolean).map((fact) => {
    const item = document.createElement('li');
    item.textContent = fact;
    return item;
  }));
}

// A number the report gives, or null when it has none.
const figure = (v) => (typeof v === 'number' ? v : null);
const records = (n) => `${n} ${n === 1 ? 'record' : 'records'}`;

// What a transport's figure means: a UDP datagram cannot tell whether it arrived, and a TCP or
// TLS connection's taking a record is no word from the server that it kept it.
function passedOn(n, transport) {
  return transport === 'udp' ? `Sent: ${records(n)}; UDP cannot know whether they arrived.`
    : `Handed to the connection: ${records(n)}.`;
}

export function deliveryFacts(d, state, transport = 'tcp') {
  if (!d) return [];
  const facts = [];
  // A report that counts the waiting records apart counts in "forwarded" only what the server
  // took; an older one counts there every record the engine's action was handed, taken or not.
  const countsApart = figure(d.waiting) !== null;
  const memory = figure(d.queue_memory);
  const disk = figure(d.queue_disk);
  const waiting = countsApart ? d.waiting : memory !== null || disk !== null ? (memory || 0) + (disk || 0) : null;
  const forwarded = figure(d.forwarded);
  if (forwarded !== null && countsApart) facts.push(passedOn(forwarded, transport));
  if (waiting !== null) facts.push(`Waiting for the server: ${records(waiting)}.`);
  if (forwarded !== null && !countsApart) {
    facts.push(state === 'retrying'
      ? `Handed to the connection: ${records(forwarded)} (not all of them reached the server).`
      : `Forwarded: ${records(forwarded)}.`);
  }
  if (figure(d.failed) || figure(d.discarded)) facts.push(`Failed: ${d.failed || 0}; discarded: ${d.discarded || 0}.`);
  return facts;
}

// What the device lost and why, and how full the spool is (its warnings come with the
// status's warnings).
function lossFacts(losses, spool) {
  const facts = [];
  if (losses && figure(losses.records) !== null) {
    const since = losses.since ? ` since ${when(losses.since)}` : '';
    facts.push(losses.records
      ? `Lost${since}: ${records(losses.records)} (${losses.spool_full || 0} because the spool was full, ${losses.queue_full || 0} because a memory queue was full${losses.journal_suppressed ? `, ${losses.journal_suppressed} suppressed by journald's rate limit` : ''}${losses.removed_dropped ? `, ${losses.removed_dropped} dropped with a removed destination` : ''}).`
      : `Lost${since}: none${losses.crashes || losses.no_space_lost_up_to ? ' counted' : ''}.`);
    // A full file system's loss is known only as its bound too.
    if (losses.no_space_lost_up_to) {
      facts.push(`Up to ${records(losses.no_space_lost_up_to)} may be lost since ${when(losses.no_space_since)}: the file system of the queues was full.`);
    }
    // A crash's loss is known only as its bound.
    if (losses.crashes) {
      facts.push(`Up to ${records(losses.crash_lost_up_to || 0)} may be lost in ${losses.crashes === 1 ? 'a crash' : `${losses.crashes} crashes`} of the forwarding service since ${when(losses.crash_since)}.`);
    }
  }
  if (spool && figure(spool.used_percent) !== null && spool.used_percent > 0) {
    facts.push(`Spool: ${spool.used_percent}% of its bound used.`);
  }
  return facts;
}

function renderStatus(status) {
  const state = status.state || 'unknown';
  const stored = describeTarget(status.target);
  const instance = status.instance || {};
  const running = instance.running && instance.target ? describeTarget(instance.target) : '';
  // The headline names where records really go: the running instance's target.
  let text = STATE_WORDS[state] || `State: ${state}.`;
  if (state === 'forwarding' || state === 'retrying' || state === 'starting') {
    const to = running || stored;
    if (state === 'forwarding' && to) text = `Forwarding to ${to}.`;
    if (state === 'retrying' && to) text = `Retrying: ${to} is not taking records; they are kept until it does.`;
    if (state === 'starting' && to) text = `Starting: forwarding to ${to}.`;
  }
  // The headline is destination 1's; when it is off, further destinations may still forward.
  const othersOn = (status.destinations || []).filter((d) => d.id !== 1 && d.enable).map((d) => d.id);
  if (state === 'off' && othersOn.length) {
    text = `Destination 1 is off; further destinations switched on: ${othersOn.join(', ')} (below).`;
  }
  let warning = '';
  if (running && stored && running !== stored && status.enable) {
    warning = `These are not the stored settings: the device stores ${stored}, but that did not start, so records still go to ${running}.`;
  }
  const facts = [];
  // The headline says it is starting; "delivered" is no word for what a connection took.
  if (status.reason && !/^nothing delivered yet$/i.test(status.reason)) facts.push(sentence(status.reason));
  if (state === 'failed' && stored && status.enable) facts.push(`Stored server: ${stored}.`);
  // The last failure the forwarding service reported, and since when (a retrying state's reason names it already).
  const failure = status.last_failure;
  if (failure && failure.reason && !(state === 'retrying' && String(status.reason).includes(failure.reason))) {
    facts.push(`The last failure the forwarding service reported: ${withoutPaths(failure.reason)}${failure.since ? `, since ${when(failure.since)}` : ''}.`);
  }
  const target = status.target || {};
  facts.push(...deliveryFacts(status.delivery, state, target.ssl ? 'tls' : target.protocol === 'tcp' ? 'tcp' : 'udp'));
  facts.push(...lossFacts(status.losses, status.spool));
  if (typeof instance.restarts === 'number' && (instance.restarts > 0 || instance.last_exit)) {
    const exit = instance.last_exit ? `; last exit: ${instance.last_exit}${instance.last_exit_time ? ` at ${when(instance.last_exit_time)}` : ''}` : '';
    facts.push(`Restarts of forwarding: ${instance.restarts}${exit}.`);
  }
  if (instance.supervisor_restarts > 0) {
    const last = instance.supervisor_restarted ? `, last at ${when(instance.supervisor_restarted)}` : '';
    facts.push(`Its supervisor ended unexpectedly and was started again: ${instance.supervisor_restarts} ${instance.supervisor_restarts === 1 ? 'time' : 'times'}${last}.`);
  }
  const test = status.last_test;
  if (test && test.time) {
    const target = test.target ? ` to ${testTarget(test.target)}` : '';
    facts.push(test.ok ? `The last test record${target} was taken, at ${when(test.time)}.`
      : `The last test${target} failed at ${when(test.time)}${test.step ? `; failing step: ${stepWords(test)}` : ''}.`);
  }
  // A certificate that expires within 30 days, or has expired (the status's warnings).
  const expiring = (status.warnings || []).map((w) => sentence(w));
  warning = [warning, ...expiring].filter(Boolean).join(' ');
  showStatus(state, text, facts, warning);
  const certificates = status.certificates || {};
  showCertificate(certificates.client_ca || null);
  showDeviceCa(certificates.device_ca || null);
}

// A fingerprint that breaks only between its bytes ("AB:CD:…"): a line may end after a colon.
function showFingerprint(id, what, ca) {
  const el = $(id);
  const parts = [];
  if (ca && ca.installed && ca.sha256) {
    parts.push(`${what}, SHA-256 fingerprint: `);
    String(ca.sha256).split(':').forEach((byte, i, all) => {
      const b = document.createElement('span');
      b.className = 'byte';
      b.textContent = i < all.length - 1 ? `${byte}:` : byte;
      parts.push(b);
    });
  }
  el.replaceChildren(...parts);
  el.hidden = parts.length === 0;
}

// The device's CA: what it is, until when, and its fingerprint, beside its download.
function showDeviceCa(ca) {
  const el = $('device-ca-installed');
  if (ca && ca.installed) {
    el.textContent = `The device's CA: ${ca.subject || 'a certificate'}${ca.not_after ? `, valid until ${when(ca.not_after)}` : ''}.`;
  } else {
    el.textContent = ca ? 'The device\'s CA: made at its first download.' : 'The device\'s CA: not known yet.';
  }
  showFingerprint('device-ca-fingerprint', 'The device\'s CA', ca);
}

// A test's target as the status keeps it ("host port 514 (tcp)") in the page's words.
function testTarget(target) {
  return String(target).replace(/ \((udp|tcp|tls)\)$/, (all, t) => ` over ${t.toUpperCase()}`);
}

// What the status says of the server's CA certificate, beside its upload.
function showCertificate(ca) {
  let text = 'Installed: not known.';
  if (ca && ca.installed) {
    const until = (c) => (c.not_after ? `, valid until ${when(c.not_after)}` : '');
    // The further certificates of an uploaded bundle (the old and the new CA).
    const more = (ca.bundle || []).slice(1).map((c) => `${c.subject}${until(c)}`);
    const others = more.length ? `; also in the file: ${more.join('; ')}` : '';
    text = `Installed: ${ca.subject || 'a certificate'}${until(ca)}${others}.`;
  } else if (ca && ca.error) {
    text = `Installed: a file that is ${ca.error}; upload the server's CA certificate again.`;
  } else if (ca) {
    text = 'Installed: none yet.';
  }
  $('ca-installed').textContent = text;
  showFingerprint('ca-fingerprint', 'Installed CA', ca);
}

// Parts of the page that show something of each status report read (the destinations).
const readers = [];
export function onStatus(reader) {
  readers.push(reader);
}

async function readStatus() {
  try {
    const reply = await call(STATUS_API, 'status', {});
    if (reply.success && reply.data) {
      renderStatus(reply.data);
      readers.forEach((reader) => reader(reply.data));
      return;
    }
    if (!reply.error || reply.error.code !== 102) {
      showStatus('unknown', 'The status could not be read.', [failureText(reply)]);
      return;
    }
    // No status report on this device: show the stored switch.
    const got = await call(CLIENT_API, 'get', {});
    if (!got.success) {
      showStatus('unknown', 'The status could not be read.', [failureText(got)]);
      return;
    }
    const s = got.data;
    showStatus(s.enable ? 'on' : 'off', s.enable ? 'On (as saved).' : 'Off (as saved).',
      s.enable ? [`Server: ${describeTarget(s)}.`] : []);
  } catch (err) {
    showStatus('unknown', 'The status could not be read.', [err.message]);
  }
}

let refreshing = false;
let refreshAgain = false;

// Reads the status and shows it. Asked while a read is on its way (which may predate what
// the page just changed), it reads once more after that one.
export async function refreshStatus() {
  if (!storedToken()) return;
  if (refreshing) {
    refreshAgain = true;
    return;
  }
  refreshing = true;
  refreshAgain = false;
  try {
    await readStatus();
  } finally {
    refreshing = false;
    if (refreshAgain) refreshStatus();
  }
}
