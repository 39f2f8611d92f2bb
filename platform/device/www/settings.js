// The settings form: its choices built from the page's tables and the device's own keys,
// filled from "get", read back for "set" and "test".
import { call, CLIENT_API, STATUS_API } from './api.js';
import {
  clearFieldErrors, clearMessages, focusField, isBusy, markRefusedField, setBusy, setFieldError,
  showFailure, showMessage,
} from './ui.js';
import {
  APPLICATION_LABELS, MODULE_SENTENCES, SEVERITIES, SEVERITY_ALIASES, SEVERITY_WORDS, failureText,
} from './words.js';
import { refreshStatus, stepWords } from './status.js';

const $ = (id) => document.getElementById(id);

// The application keys of the last "get", in the device's order.
let applications = [];

// One checkbox with its label, as the choices grids hold them.
function choice(id, value, label) {
  const span = document.createElement('span');
  const input = document.createElement('input');
  input.type = 'checkbox';
  input.id = id;
  input.value = value;
  const text = document.createElement('label');
  text.htmlFor = id;
  text.textContent = label;
  span.append(input, text);
  return span;
}

export function buildSeverities() {
  $('level-choices').replaceChildren(...SEVERITIES.map(([word, label]) => choice(`level-${word}`, word, label)));
}

// The applications the device reports, each under its label: those the page knows in the
// order of its table (the device's reply comes in key order), then any others as they came.
function buildApplications(reported) {
  const known = Object.keys(APPLICATION_LABELS);
  const keys = [...known.filter((k) => reported.includes(k)), ...reported.filter((k) => !known.includes(k))];
  if (keys.length === applications.length && keys.every((k, i) => k === applications[i])) return;
  applications = keys;
  $('app-choices').replaceChildren(...keys.map((key) => choice(`app-${key}`, key, APPLICATION_LABELS[key] || key)));
}

function isIpLiteral(text) {
  const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (v4) return v4.slice(1).every((part) => Number(part) <= 255);
  if (!text.includes(':') || !/^[0-9A-Fa-f:.]+$/.test(text)) return false;
  try {
    new URL(`http://[${text}]/`);
    return true;
  } catch {
    return false;
  }
}

function fillForm(settings) {
  $('enable').checked = Boolean(settings.enable);
  $('server').value = settings.server || '';
  $('port').value = settings.port === undefined ? '' : String(settings.port);
  $(settings.protocol === 'tcp' ? 'protocol-tcp' : 'protocol-udp').checked = true;
  $('ssl').checked = Boolean(settings.ssl);
  $(settings.format === 'ietf' ? 'format-ietf' : 'format-bsd').checked = true;
  // The device takes the words in any case and the aliases syslog configurations use; an
  // empty filter forwards every severity. A word that is no severity stops forwarding from
  // starting (the status names it), so it ticks nothing.
  const words = String(settings.level_filter || '').split(',').map((w) => w.trim().toLowerCase())
    .filter(Boolean).map((w) => SEVERITY_ALIASES[w] || w);
  SEVERITY_WORDS.forEach((s) => { $(`level-${s}`).checked = words.length === 0 || words.includes(s); });
  const apps = settings.app_filter && typeof settings.app_filter === 'object' ? settings.app_filter : {};
  buildApplications(Object.keys(apps));
  applications.forEach((a) => { $(`app-${a}`).checked = apps[a] === true; });
}

// The form's values, or null after marking what is wrong. `forTest`: the server is needed.
function readForm(forTest) {
  const form = $('settings');
  clearFieldErrors(form);
  const problems = [];
  const enable = $('enable').checked;
  const server = $('server').value.trim();
  const portText = $('port').value.trim();
  if (!server && (enable || forTest)) problems.push(['server', 'Enter the server\'s host name or IP address.']);
  let port = NaN;
  if (/^\d{1,5}$/.test(portText)) port = Number(portText);
  if (!(port >= 0 && port <= 65535)) problems.push(['port', 'Enter a port from 0 to 65535.']);
  const levels = SEVERITY_WORDS.filter((s) => $(`level-${s}`).checked);
  if (levels.length === 0 && !forTest) problems.push(['level_filter', 'Check at least one severity.']);
  if (problems.length) {
    problems.forEach(([id, text]) => setFieldError(id, text));
    focusField(problems[0][0]);
    showFailure('Some values need attention; nothing was sent.');
    return null;
  }
  const appFilter = {};
  applications.forEach((a) => { appFilter[a] = $(`app-${a}`).checked; });
  return {
    enable,
    server,
    port,
    protocol: $('protocol-tcp').checked ? 'tcp' : 'udp',
    ssl: $('ssl').checked,
    format: $('format-ietf').checked ? 'ietf' : 'bsd',
    // Every severity is the empty filter, as a fresh device stores it.
    level_filter: levels.length === SEVERITY_WORDS.length ? '' : levels.join(','),
    app_filter: appFilter,
  };
}

export async function loadSettings() {
  const reply = await call(CLIENT_API, 'get', {});
  if (!reply.success) {
    showFailure(`The settings could not be read. ${failureText(reply)}`);
    return null;
  }
  fillForm(reply.data);
  return reply.data;
}

async function save(event) {
  event.preventDefault();
  if (isBusy()) return;
  clearMessages();
  const params = readForm(false);
  if (!params) return;
  setBusy(true);
  try {
    const reply = await call(CLIENT_API, 'set', params);
    if (reply.success) {
      showMessage(params.enable ? 'Saved. Forwarding is on.' : 'Saved. Forwarding is off.');
    } else {
      markRefusedField(reply);
      if (reply.error && reply.error.code === 5009) setFieldError('port', MODULE_SENTENCES[5009]);
      if (reply.error && reply.error.code === 5006) setFieldError('ssl', MODULE_SENTENCES[5006]);
      showFailure(`Not saved as asked. ${failureText(reply)}`);
    }
  } catch (err) {
    showFailure(err.message);
  } finally {
    setBusy(false);
    refreshStatus();
  }
}

// The step at which the last test failed, when the platform's status reports one.
async function failingStep() {
  try {
    const reply = await call(STATUS_API, 'status', {});
    const test = reply.success && reply.data ? reply.data.last_test : null;
    if (!test || test.ok || !test.step) return '';
    return ` Failing step: ${stepWords(test)}.`;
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
      if (reply.error && reply.error.code === 5006) setFieldError('ssl', MODULE_SENTENCES[5006]);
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

export function startSettings() {
  buildSeverities();
  $('settings').addEventListener('submit', save);
  $('test').addEventListener('click', sendTest);
  $('cancel').addEventListener('click', () => { if (testAbort) testAbort.abort(); });
}
