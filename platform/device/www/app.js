// The settings page's behaviour: reads and writes the syslog client's settings through
// POST /webapi/entry with the bearer token of this tab, and reports every reply in words.
'use strict';

const ENTRY = '/webapi/entry';
const CLIENT_API = 'VEXO.Core.SyslogClient';
const CA_API = 'VEXO.Core.SyslogClient.CA';
const STATUS_API = 'VEXO.Core.SyslogForward';
const TOKEN_KEY = 'vexo-webapi-token';
const STATUS_INTERVAL_MS = 10000;

const SEVERITIES = ['emerg', 'alert', 'crit', 'err', 'warning', 'notice', 'info', 'debug'];
const SEVERITY_ALIASES = { panic: 'emerg', error: 'err', warn: 'warning' };
const APPLICATIONS = ['fabric', 'gateway', 'parcel', 'webdesk', 'lanshare', 'diskwire',
  'cardimport', 'vault', 'offsite', 'rmc'];

// What each of the module's codes means to the person at the page.
const MODULE_SENTENCES = {
  5001: 'The device could not read or save its settings, or could not install the certificate.',
  5002: 'The settings were saved, but forwarding could not be started. Check the server and port.',
  5003: 'The settings were saved, but forwarding could not be stopped.',
  5004: 'The settings were saved, but forwarding could not be restarted. Check the server and port.',
  5005: 'The test record was not sent: the server was not found, refused the connection or did not take the record.',
  5006: 'TLS is on, but no CA certificate is installed. Upload the server\'s CA certificate first.',
  5007: 'This file is not a usable CA certificate (a PEM certificate is expected).',
  5009: 'The port must be a number from 0 to 65535.',
};

// The host's own faults; the host adds a fixed sentence of its own, shown beside this one.
const HOST_SENTENCES = {
  100: 'The device failed while answering.',
  101: 'The device did not understand the request.',
  102: 'The device does not offer this function.',
  103: 'The request is too large (a certificate file may be at most 1 MiB).',
  104: 'The device refused the request\'s method.',
  105: 'The access token was not accepted.',
};

const REASONS = {
  required: 'This is required.',
  type: 'This value has the wrong type.',
  condition: 'This value is not one the device accepts.',
  set: 'This value cannot be used.',
};

// Request parameters whose refusal is shown at another control.
const FIELD_OF_PARAM = { server_type: 'server', upload_crt_tmp: 'ca-file', file: 'ca-file' };

const $ = (id) => document.getElementById(id);

// ---- access token --------------------------------------------------------------------

let tokenWaiters = null;

function storedToken() {
  try {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function forgetToken() {
  try {
    sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage may be off; the token is then asked for again.
  }
}

// Resolves with the token of this tab, asking for it when there is none.
function ensureToken(why) {
  const token = storedToken();
  if (token) return Promise.resolve(token);
  if (!tokenWaiters) {
    tokenWaiters = [];
    const dialog = $('token-dialog');
    $('token-why').textContent = why ||
      'Enter the device\'s web API access token. It is kept for this tab only.';
    $('token').value = '';
    setFieldError('token', '');
    if (!dialog.open) dialog.showModal();
    $('token').focus();
  }
  return new Promise((resolve) => tokenWaiters.push(resolve));
}

function tokenEntered(event) {
  event.preventDefault();
  const value = $('token').value.trim();
  if (!value) {
    setFieldError('token', 'Enter the token.');
    $('token').focus();
    return;
  }
  try {
    sessionStorage.setItem(TOKEN_KEY, value);
  } catch {
    setFieldError('token', 'This browser keeps no data for the tab; the token cannot be kept.');
    return;
  }
  $('token-dialog').close();
  const waiters = tokenWaiters || [];
  tokenWaiters = null;
  waiters.forEach((resolve) => resolve(value));
}

// ---- requests ------------------------------------------------------------------------

class PageError extends Error {}

// One call of the web API. Resolves with the reply object, or for a download with
// {success: true, blob, filename}. A refused token is asked for again and the call repeated.
async function call(api, method, params, options = {}) {
  let why = '';
  for (;;) {
    const token = await ensureToken(why);
    const headers = { Authorization: `Bearer ${token}` };
    let body;
    if (options.file) {
      body = new FormData();
      body.append('api', api);
      body.append('version', '1');
      body.append('method', method);
      body.append('file', options.file, options.file.name);
    } else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify({ api, version: 1, method, params: params || {} });
    }
    let response;
    try {
      response = await fetch(ENTRY, {
        method: 'POST', headers, body, signal: options.signal, credentials: 'omit', cache: 'no-store',
      });
    } catch (err) {
      if (err && err.name === 'AbortError') throw err;
      throw new PageError('The device could not be reached. Check the connection and try again.');
    }
    if (response.status === 401) {
      forgetToken();
      why = 'The token was not accepted. Enter it again.';
      continue;
    }
    const type = response.headers.get('Content-Type') || '';
    if (options.download && response.ok && !type.startsWith('application/json')) {
      const disposition = response.headers.get('Content-Disposition') || '';
      const named = /filename="?([^";]+)"?/i.exec(disposition);
      return { success: true, blob: await response.blob(), filename: named ? named[1] : 'download' };
    }
    try {
      return await response.json();
    } catch {
      throw new PageError(`The device answered HTTP ${response.status} with no readable reply.`);
    }
  }
}

// The reply's failure in words.
function failureText(reply) {
  const error = reply && reply.error ? reply.error : {};
  const code = error.code;
  if (code === 120) {
    const data = error.data || {};
    return `The device refused the value of "${data.name}": ${REASONS[data.reason] || data.reason}`;
  }
  if (MODULE_SENTENCES[code]) return MODULE_SENTENCES[code];
  if (HOST_SENTENCES[code]) {
    const said = typeof error.data === 'string' && error.data ? ` (the device said: ${error.data})` : '';
    return `${HOST_SENTENCES[code]}${said}`;
  }
  return `The device reported error ${code === undefined ? 'without a code' : code}.`;
}

// ---- messages and field errors -------------------------------------------------------

// Each part of the page reports beside its own buttons: [message, alert] region ids.
const REGIONS = { settings: ['message', 'alert'], certificates: ['ca-message', 'ca-alert'] };

function clearMessages() {
  Object.values(REGIONS).flat().forEach((id) => { $(id).textContent = ''; });
}

function showMessage(text, part = 'settings') {
  clearMessages();
  $(REGIONS[part][0]).textContent = text;
}

function showFailure(text, part = 'settings') {
  clearMessages();
  $(REGIONS[part][1]).textContent = text;
}

function setFieldError(id, text) {
  const control = $(id);
  const note = $(`${id}-error`);
  if (!control || !note) return;
  note.textContent = text;
  // A live note stays in place (empty, it takes no room) so that its text is announced.
  if (!note.classList.contains('live')) note.hidden = !text;
  if (text) control.setAttribute('aria-invalid', 'true');
  else control.removeAttribute('aria-invalid');
}

function clearFieldErrors(form) {
  form.querySelectorAll('[aria-invalid="true"]').forEach((el) => setFieldError(el.id, ''));
}

// Marks the field a 120 names; true when there was one to mark.
function markRefusedField(reply) {
  if (!reply || !reply.error || reply.error.code !== 120) return false;
  const data = reply.error.data || {};
  const id = FIELD_OF_PARAM[data.name] || data.name;
  if (!$(id) || !$(`${id}-error`)) return false;
  setFieldError(id, REASONS[data.reason] || `Refused (${data.reason}).`);
  focusField(id);
  return true;
}

function focusField(id) {
  const el = $(id);
  if (!el) return;
  const target = el.tagName === 'FIELDSET' ? el.querySelector('input') : el;
  if (target) target.focus();
}

// ---- the settings form ---------------------------------------------------------------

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
  SEVERITIES.forEach((s) => { $(`level-${s}`).checked = words.length === 0 || words.includes(s); });
  const apps = settings.app_filter || {};
  APPLICATIONS.forEach((a) => { $(`app-${a}`).checked = apps[a] === true; });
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
  const levels = SEVERITIES.filter((s) => $(`level-${s}`).checked);
  if (levels.length === 0 && !forTest) problems.push(['level_filter', 'Check at least one severity.']);
  if (problems.length) {
    problems.forEach(([id, text]) => setFieldError(id, text));
    focusField(problems[0][0]);
    showFailure('Some values need attention; nothing was sent.');
    return null;
  }
  const appFilter = {};
  APPLICATIONS.forEach((a) => { appFilter[a] = $(`app-${a}`).checked; });
  return {
    enable,
    server,
    port,
    protocol: $('protocol-tcp').checked ? 'tcp' : 'udp',
    ssl: $('ssl').checked,
    format: $('format-ietf').checked ? 'ietf' : 'bsd',
    // Every severity is the empty filter, as a fresh device stores it.
    level_filter: levels.length === SEVERITIES.length ? '' : levels.join(','),
    app_filter: appFilter,
  };
}

let busy = false;

function setBusy(on) {
  busy = on;
  ['save', 'test', 'upload', 'download'].forEach((id) => { $(id).disabled = on; });
}

async function loadSettings() {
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
  if (busy) return;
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

let testAbort = null;

async function sendTest() {
  if (busy) return;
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

// "STEP" or "STEP (REASON)" of a failed test; the reason only when it says more.
function stepWords(test) {
  const reason = test.reason && test.reason !== test.step ? ` (${test.reason})` : '';
  return `${test.step}${reason}`;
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

// ---- certificates --------------------------------------------------------------------

async function upload(event) {
  event.preventDefault();
  if (busy) return;
  clearMessages();
  setFieldError('ca-file', '');
  const file = $('ca-file').files[0];
  if (!file) {
    setFieldError('ca-file', 'Choose the CA certificate file first.');
    $('ca-file').focus();
    return;
  }
  if (file.size > 1024 * 1024) {
    setFieldError('ca-file', HOST_SENTENCES[103]);
    $('ca-file').focus();
    return;
  }
  setBusy(true);
  try {
    const reply = await call(CA_API, 'upload', null, { file });
    if (reply.success) {
      showMessage(`The CA certificate "${file.name}" was installed.`, 'certificates');
    } else {
      const text = failureText(reply);
      if (!markRefusedField(reply)) setFieldError('ca-file', text);
      showFailure(`Not installed. ${text}`, 'certificates');
    }
  } catch (err) {
    showFailure(err.message, 'certificates');
  } finally {
    setBusy(false);
    refreshStatus();
  }
}

async function download() {
  if (busy) return;
  clearMessages();
  setBusy(true);
  try {
    const reply = await call(CA_API, 'download', {}, { download: true });
    if (!reply.blob) {
      showFailure(`The device's CA certificate could not be downloaded. ${failureText(reply)}`, 'certificates');
      return;
    }
    const url = URL.createObjectURL(reply.blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = reply.filename;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    showMessage(`The device's CA certificate was downloaded as ${reply.filename}.`, 'certificates');
  } catch (err) {
    showFailure(err.message, 'certificates');
  } finally {
    setBusy(false);
  }
}

// ---- forwarding status ---------------------------------------------------------------

const STATE_WORDS = {
  off: 'Off: nothing is forwarded.',
  forwarding: 'Forwarding',
  retrying: 'Retrying: the server is not taking records yet; they are kept until it does.',
  failed: 'Failed: forwarding has stopped.',
};

function describeTarget(target) {
  if (!target || !target.server) return '';
  const parts = [String(target.protocol || '').toUpperCase(), target.ssl ? 'TLS' : '',
    String(target.format || '').toUpperCase()].filter(Boolean);
  return `${target.server} port ${target.port}${parts.length ? ` (${parts.join(', ')})` : ''}`;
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

let refreshing = false;
let refreshAgain = false;

// Reads the status and shows it. Asked while a read is on its way (which may predate what
// the page just changed), it reads once more after that one.
async function refreshStatus() {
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

// ---- start ---------------------------------------------------------------------------

function clearErrorOnEdit(event) {
  const field = event.target.closest('fieldset.field') || event.target;
  if (field.id && field.getAttribute('aria-invalid') === 'true') setFieldError(field.id, '');
}

async function start() {
  $('token-form').addEventListener('submit', tokenEntered);
  // Without a token the page can do nothing; Escape does not close the question.
  $('token-dialog').addEventListener('cancel', (event) => event.preventDefault());
  $('settings').addEventListener('submit', save);
  $('settings').addEventListener('input', clearErrorOnEdit);
  $('test').addEventListener('click', sendTest);
  $('cancel').addEventListener('click', () => { if (testAbort) testAbort.abort(); });
  $('upload-form').addEventListener('submit', upload);
  $('upload-form').addEventListener('input', clearErrorOnEdit);
  $('download').addEventListener('click', download);
  setBusy(true);
  try {
    await loadSettings();
  } catch (err) {
    showFailure(err.message);
  } finally {
    setBusy(false);
  }
  document.body.dataset.ready = 'true';
  refreshStatus();
  setInterval(refreshStatus, STATUS_INTERVAL_MS);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) refreshStatus(); });
}

start();
