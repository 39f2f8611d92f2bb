// The test record: "test" with the form's values, its elapsed time and a Cancel, and the
// failing step that the status report names, with what to do about it.
import { call, CLIENT_API, STATUS_API } from './api.js';
import {
  clearMessages, isBusy, markRefusedField, setBusy, setFieldError, showFailure, showMessage,
} from './ui.js';
import { MODULE_SENTENCES, adviceFor, failureText } from './words.js';
import { isIpLiteral } from './rules.js';
import { readForm } from './settings.js';
import { refreshStatus, stepWords } from './status.js';

const $ = (id) => document.getElementById(id);

// The step at which the last test failed, when the platform's status reports one, and what
// to do about it.
async function failingStep() {
  try {
    const reply = await call(STATUS_API, 'status', {});
    const test = reply.success && reply.data ? reply.data.last_test : null;
    if (!test || test.ok || !test.step) return '';
    const advice = adviceFor(test);
    return ` Failing step: ${stepWords(test)}.${advice ? ` ${advice}` : ''}`;
  } catch {
    return '';
  }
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
  const target = `${form.server} port ${form.port}`;
  const tick = () => {
    $('progress-time').textContent = `${Math.floor((performance.now() - started) / 1000)} s`;
  };
  $('progress-text').textContent = `Sending a test record to ${target}…`;
  tick();
  $('progress').hidden = false;
  $('cancel').focus();
  const timer = setInterval(tick, 1000);
  try {
    const reply = await call(CLIENT_API, 'test', params, { signal: testAbort.signal });
    if (reply.success) {
      showMessage(`Test record sent: ${target} took it.`);
    } else {
      markRefusedField(reply);
      let text = failureText(reply);
      if (reply.error && reply.error.code === 5005) text += await failingStep();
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
