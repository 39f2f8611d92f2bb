// The test record: "test" with the form's values, its elapsed time and a Cancel, and the
// failing step that the status report names for this test, with what to do about it.
import { call, CLIENT_API, STATUS_API } from './api.js';
import {
  clearMessages, isBusy, markRefusedField, setBusy, setFieldError, showFailure, showMessage,
} from './ui.js';
import { MODULE_SENTENCES, adviceFor, failureText } from './words.js';
import { isIpLiteral } from './rules.js';
import { readForm } from './settings.js';
import { refreshStatus, stepWords } from './status.js';

const $ = (id) => document.getElementById(id);

// The status's last test as it stands: null when there is none yet, undefined when the status
// cannot be read.
export async function readLastTest() {
  const status = await readStatusNow();
  return status === undefined ? undefined : status.last_test || null;
}

// The status report as it is now, or undefined when it cannot be read.
export async function readStatusNow() {
  try {
    const reply = await call(STATUS_API, 'status', {});
    return reply.success && reply.data ? reply.data : undefined;
  } catch {
    return undefined;
  }
}

// True when a TLS test cannot run for want of the server's CA: the rule a save has (the device
// refuses to store TLS without it), read from the status as it is now.
export function caMissing(status) {
  const ca = status && status.certificates ? status.certificates.client_ca : null;
  return Boolean(ca) && !ca.installed;
}

const sameTest = (a, b) => ['ok', 'step', 'reason', 'target', 'time', 'time_seconds']
  .every((key) => a[key] === b[key]);

// The status keeps the last test that reached the device's sender, whoever sent it; a test
// that the device refused before sending (the server not acceptable for its type, or a name
// that did not resolve) is not kept. So the status's last test is this one only when its
// target is the one sent and its time is not before this request began: on the device's own
// clock, it is not the last test the status had before the request (the page's clock may be
// off); without that reading, its time is compared with the page's clock.
function isThisTest(test, target, before, startedMs) {
  if (!test || test.target !== target) return false;
  if (before !== undefined) return !before || !sameTest(test, before);
  const seconds = typeof test.time_seconds === 'number' ? test.time_seconds
    : Math.floor(Date.parse(test.time) / 1000);
  return seconds >= Math.floor(startedMs / 1000);
}

// What a 5005 adds: the step at which this test failed, with what to do about it, or that the
// server was refused before anything was sent. Nothing when the status cannot be read.
export async function failingStep(target, serverType, before, startedMs) {
  const test = await readLastTest();
  if (test === undefined) return '';
  if (!isThisTest(test, target, before, startedMs)) {
    return serverType === 'name'
      ? ' The device refused the server before anything was sent: the name did not resolve.'
      : ' The device refused the server before anything was sent: it is not acceptable for its type.';
  }
  if (test.ok || !test.step) return '';
  const advice = adviceFor(test);
  return ` Failing step: ${stepWords(test)}.${advice ? ` ${advice}` : ''}`;
}

let testAbort = null;

async function sendTest() {
  if (isBusy()) return;
  clearMessages();
  const form = readForm(true);
  if (!form) return;
  const params = {
    enable: form.enable,
    server: form.server,
    port: form.port,
    protocol: form.protocol,
    ssl: form.ssl,
    format: form.format,
    server_type: isIpLiteral(form.server) ? 'ip' : 'name',
  };
  setBusy(true);
  testAbort = new AbortController();
  const started = performance.now();
  const startedMs = Date.now();
  const target = `${form.server} port ${form.port}`;
  // The target as the device's status names it.
  const sentTarget = `${target} (${form.ssl ? 'tls' : form.protocol})`;
  const tick = () => {
    $('progress-time').textContent = `${Math.floor((performance.now() - started) / 1000)} s`;
  };
  $('progress-text').textContent = `Sending a test record to ${target}…`;
  tick();
  $('progress').hidden = false;
  $('cancel').focus();
  const timer = setInterval(tick, 1000);
  try {
    const status = await readStatusNow();
    const before = status === undefined ? undefined : status.last_test || null;
    // The same rule as a save's: TLS needs the server's CA certificate installed.
    if (form.ssl && caMissing(status)) {
      setFieldError('transport', MODULE_SENTENCES[5006]);
      showFailure(`Not sent. ${MODULE_SENTENCES[5006]}`);
      return;
    }
    const reply = await call(CLIENT_API, 'test', params, { signal: testAbort.signal });
    if (reply.success) {
      showMessage(`Test record sent: ${target} took it.`);
    } else {
      markRefusedField(reply);
      let text = failureText(reply);
      if (reply.error && reply.error.code === 5005) {
        const step = await failingStep(sentTarget, params.server_type, before, startedMs);
        // With the step known, the generic sentence is not said again.
        text = step.startsWith(' Failing step') ? `The test record was not sent.${step}` : `${text}${step}`;
      }
      if (reply.error && reply.error.code === 5006) setFieldError('transport', MODULE_SENTENCES[5006]);
      showFailure(text);
    }
  } catch (err) {
    if (err && err.name === 'AbortError') {
      showMessage('Test cancelled. The device may still finish sending its record.');
    } else {
      showFailure(err.message);
    }
  } finally {
    clearInterval(timer);
    testAbort = null;
    $('progress').hidden = true;
    setBusy(false);
    $('test').focus();
    refreshStatus();
  }
}

export function startTestRecord() {
  $('test').addEventListener('click', sendTest);
  $('cancel').addEventListener('click', () => { if (testAbort) testAbort.abort(); });
}
