// The forwarding status as the platform's status report tells it, read on an interval.
import { call, CLIENT_API, STATUS_API, storedToken } from './api.js';
import { failureText } from './words.js';

const $ = (id) => document.getElementById(id);

const STATE_WORDS = {
  off: 'Off: nothing is forwarded.',
  forwarding: 'Forwarding',
  retrying: 'Retrying: the server is not taking records yet; they are kept until it does.',
  failed: 'Failed: forwarding has stopped.',
};

export function describeTarget(target) {
  if (!target || !target.server) return '';
  const parts = [String(target.protocol || '').toUpperCase(), target.ssl ? 'TLS' : '',
    String(target.format || '').toUpperCase()].filter(Boolean);
  return `${target.server} port ${target.port}${parts.length ? ` (${parts.join(', ')})` : ''}`;
}

// "STEP" or "STEP (REASON)" of a failed test; the reason only when it says more.
export function stepWords(test) {
  const reason = test.reason && test.reason !== test.step ? ` (${test.reason})` : '';
  return `${test.step}${reason}`;
}

// The platform's reasons are phrases ("the server does not take records; ..."): one sentence each.
function sentence(text) {
  const t = String(text).trim();
  if (!t) return '';
  return `${t[0].toUpperCase()}${t.slice(1)}${/[.!?]$/.test(t) ? '' : '.'}`;
}

function showStatus(state, text, detail) {
  $('status').dataset.state = state;
  if ($('status').textContent !== text) $('status').textContent = text;
  $('status-detail').textContent = detail;
}

function renderStatus(status) {
  const state = status.state || 'unknown';
  let text = STATE_WORDS[state] || `State: ${state}`;
  const target = describeTarget(status.target);
  if (state === 'forwarding' && target) text = `Forwarding to ${target}.`;
  else if (state === 'forwarding') text = 'Forwarding.';
  const detail = [];
  if (status.reason) detail.push(sentence(status.reason));
  if (state !== 'forwarding' && state !== 'off' && target) detail.push(`Server: ${target}.`);
  const d = status.delivery;
  if (d && typeof d.forwarded === 'number') {
    detail.push(`Forwarded ${d.forwarded}, failed ${d.failed || 0}, discarded ${d.discarded || 0}.`);
  }
  const test = status.last_test;
  if (test && test.time) {
    detail.push(test.ok ? 'The last test record was taken.'
      : `The last test failed${test.step ? `; failing step: ${stepWords(test)}` : ''}.`);
  }
  showStatus(state, text, detail.join(' '));
  showCertificate(status.certificates ? status.certificates.client_ca : null);
}

// What the status says of the server's CA certificate, beside its upload.
function showCertificate(ca) {
  let text = 'Installed: not known.';
  if (ca && ca.installed) {
    const until = ca.not_after ? `, valid until ${String(ca.not_after).slice(0, 10)}` : '';
    text = `Installed: ${ca.subject || 'a certificate'}${until}.`;
  } else if (ca && ca.error) {
    text = `Installed: a file that is ${ca.error}; upload the server's CA certificate again.`;
  } else if (ca) {
    text = 'Installed: none yet.';
  }
  $('ca-installed').textContent = text;
}

async function readStatus() {
  try {
    const reply = await call(STATUS_API, 'status', {});
    if (reply.success && reply.data) {
      renderStatus(reply.data);
      return;
    }
    if (!reply.error || reply.error.code !== 102) {
      showStatus('unknown', 'The status could not be read.', failureText(reply));
      return;
    }
    // No status report on this device: show the stored switch.
    const got = await call(CLIENT_API, 'get', {});
    if (!got.success) {
      showStatus('unknown', 'The status could not be read.', failureText(got));
      return;
    }
    const s = got.data;
    showStatus(s.enable ? 'on' : 'off', s.enable ? 'On (as saved).' : 'Off (as saved).',
      s.enable ? `Server: ${describeTarget(s)}.` : '');
  } catch (err) {
    showStatus('unknown', 'The status could not be read.', err.message);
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
