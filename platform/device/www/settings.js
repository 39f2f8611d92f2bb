// The settings form: its choices built from the page's tables and the device's own keys,
// filled from "get", judged before anything leaves, and saved with "set" only over the
// settings it loaded (another tab's save is shown, never silently overwritten). What its
// records carry (wire-options.js) has no place in the syslog client's settings: it is read
// and stored through the configuration API, as destination 1 of the whole configuration.
// test-record.js sends a test record with the form's values.
import {
  call, CLIENT_API, CONFIG_API, STATUS_API,
} from './api.js';
import {
  clearFieldErrors, clearMessages, endSave, focusField, isBusy, markRefusedField, setBusy, setFieldError,
  showFailure, showMessage,
} from './ui.js';
import {
  APPLICATION_LABELS, MODULE_SENTENCES, SAVED_CODES, SEVERITIES, SEVERITY_ALIASES, SEVERITY_WORDS,
  failureText, withoutPaths,
} from './words.js';
import { PORT_SENTENCE, portOf, serverProblem } from './rules.js';
import { describeTarget, refreshStatus } from './status.js';
import {
  WIRE_KEYS, WIRE_OPTIONS, buildWireFields, fillWire, showWireFields, wireFormView, wireLabel, wireParams,
  wireProblems, wireViewOf, wireWords,
} from './wire-options.js';

const $ = (id) => document.getElementById(id);

// The application keys of the last "get", in the page's order.
let applications = [];
// The settings as the device stored them when this page last read or saved them.
let loaded = null;
// A save that waits for the administrator's word after the settings changed on the device.
let pending = null;
// Whether this device keeps destination 1's wire options (its configuration API answers).
let wireOffered = false;

// ---- building and filling ------------------------------------------------------------

// One checkbox with its label, as the choices grids hold them.
export function choice(id, value, label) {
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

function buildSeverities() {
  $('level-choices').replaceChildren(...SEVERITIES.map(([word, label]) => choice(`level-${word}`, word, label)));
  startThreshold('level-threshold', 'level');
}

// A severity threshold beside the eight boxes: "Warning and above" ticks Emergency to Warning.
// What is stored is the list of the boxes, as the device keeps it.
export function startThreshold(selectId, prefix) {
  const select = $(selectId);
  select.replaceChildren(...SEVERITIES.map(([word, label], i) => new Option(
    i === 0 ? `${label} only` : i === SEVERITIES.length - 1 ? 'Every severity' : `${label} and above`, word,
  )), new Option('As checked below', ''));
  select.addEventListener('change', () => {
    const at = SEVERITY_WORDS.indexOf(select.value);
    if (at < 0) return;
    SEVERITY_WORDS.forEach((s, i) => { $(`${prefix}-${s}`).checked = i <= at; });
    select.form.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

// The threshold that the ticked boxes are, or "As checked below".
export function syncThreshold(selectId, prefix) {
  const ticked = SEVERITY_WORDS.map((s) => $(`${prefix}-${s}`).checked);
  const last = ticked.lastIndexOf(true);
  const isThreshold = last >= 0 && ticked.every((on, i) => on === (i <= last));
  $(selectId).value = isThreshold ? SEVERITY_WORDS[last] : '';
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

// The severities a stored filter lets through. The device takes the words in any case and
// the aliases syslog configurations use; an empty filter forwards every severity. A word
// that is no severity stops forwarding from starting (the status names it), so it ticks nothing.
export function severitiesOf(filter) {
  const words = String(filter || '').split(',').map((w) => w.trim().toLowerCase())
    .filter(Boolean).map((w) => SEVERITY_ALIASES[w] || w);
  return SEVERITY_WORDS.filter((s) => words.length === 0 || words.includes(s));
}

// What the device does with a stored protocol and TLS switch: TLS always runs over TCP.
export const transportOf = (settings) => (settings.ssl ? 'tls' : settings.protocol === 'tcp' ? 'tcp' : 'udp');

// A stored setting and the form as one comparable shape.
function viewOf(settings) {
  const apps = settings.app_filter && typeof settings.app_filter === 'object' ? settings.app_filter : {};
  return {
    enable: Boolean(settings.enable),
    server: settings.server || '',
    port: settings.port === undefined ? '' : String(settings.port),
    transport: transportOf(settings),
    format: settings.format === 'ietf' ? 'ietf' : 'bsd',
    level_filter: severitiesOf(settings.level_filter).join(','),
    app_filter: Object.keys(apps).filter((a) => apps[a] === true).sort().join(','),
    ...(wireOffered ? wireViewOf(settings, '') : {}),
  };
}

function formView() {
  return {
    enable: $('enable').checked,
    server: $('server').value.trim(),
    port: $('port').value.trim(),
    transport: document.querySelector('input[name="transport"]:checked')?.value || 'udp',
    format: $('format-ietf').checked ? 'ietf' : 'bsd',
    level_filter: SEVERITY_WORDS.filter((s) => $(`level-${s}`).checked).join(','),
    app_filter: applications.filter((a) => $(`app-${a}`).checked).sort().join(','),
    ...(wireOffered ? wireFormView('') : {}),
  };
}

// The form's fields in the page's words: the control each one marks and its label.
const FIELDS = [
  ['enable', 'enable', 'Forward logs to a remote server'],
  ['server', 'server', 'Server'],
  ['port', 'port', 'Port'],
  ['transport', 'transport', 'Transport'],
  ['format', 'format', 'Message format'],
  ['level_filter', 'level_filter', 'Severities to forward'],
  ['app_filter', 'app_filter', 'Applications to forward'],
  ...WIRE_OPTIONS.map((o) => [o.key, o.key, wireLabel(o.key)]),
];

export function valueWords(key, view) {
  const v = view[key];
  if (key === 'enable') return v ? 'on' : 'off';
  if (key === 'transport' || key === 'format') return v.toUpperCase();
  if (key === 'level_filter') {
    return SEVERITIES.filter(([w]) => v.split(',').includes(w)).map(([, label]) => label).join(', ') || 'none';
  }
  if (key === 'app_filter') return v ? v.split(',').map((a) => APPLICATION_LABELS[a] || a).join(', ') : 'none';
  if (WIRE_KEYS.includes(key)) return wireWords(key, view);
  return v === '' ? '(empty)' : v;
}

const changedFields = (a, b) => FIELDS.filter(([key]) => a[key] !== b[key]);

function fillForm(settings) {
  const view = viewOf(settings);
  $('enable').checked = view.enable;
  $('server').value = view.server;
  $('port').value = view.port;
  $(`transport-${view.transport}`).checked = true;
  $(view.format === 'ietf' ? 'format-ietf' : 'format-bsd').checked = true;
  const levels = view.level_filter.split(',');
  SEVERITY_WORDS.forEach((s) => { $(`level-${s}`).checked = levels.includes(s); });
  const apps = settings.app_filter && typeof settings.app_filter === 'object' ? settings.app_filter : {};
  buildApplications(Object.keys(apps));
  applications.forEach((a) => { $(`app-${a}`).checked = apps[a] === true; });
  // Stored through the API, UDP with TLS on is TLS over TCP on the device: shown as it runs.
  const note = $('transport-note');
  // RELP is destination 1's through the configuration API only: its form keeps TCP (or TLS) for it.
  const relp = { relp: 'RELP', 'relp-tls': 'RELP over TLS' }[settings.configTransport];
  note.textContent = relp && view.transport !== 'udp'
    ? `The device sends with ${relp}, set through its configuration API; saving with ${view.transport === 'tls' ? 'TLS' : 'TCP'} keeps it.`
    : settings.ssl && settings.protocol !== 'tcp'
      ? 'Stored as UDP with TLS on; the device sends with TLS over TCP, as shown. Save stores it as TLS.' : '';
  note.hidden = !note.textContent;
  $('wire-group').hidden = !wireOffered;
  if (wireOffered) fillWire('', settings, { transport: view.transport, format: view.format });
  markUnstored([]);
  showFormState();
}

// ---- what the form shows of itself ---------------------------------------------------

// Fields whose edits the device did not store (the switch is off): marked at each field.
function markUnstored(fields) {
  document.querySelectorAll('.unstored').forEach((el) => el.remove());
  fields.forEach(([key, id]) => {
    const control = $(id);
    const note = document.createElement('p');
    note.className = 'hint unstored';
    note.dataset.field = key;
    note.textContent = 'Not stored while forwarding is off.';
    (control.tagName === 'FIELDSET' ? control : control.closest('.field')).append(note);
  });
}

export function hasUnsavedChanges() {
  return loaded !== null && changedFields(formView(), viewOf(loaded)).length > 0;
}

// The unsaved mark, the switch's note, and the port hint of the chosen transport.
function showFormState() {
  $('unsaved').hidden = !hasUnsavedChanges();
  syncThreshold('level-threshold', 'level');
  $('enable-hint').hidden = $('enable').checked;
  const tls = $('transport-tls').checked;
  $('port-hint').textContent = tls ? '1 to 65535; syslog over TLS uses 6514.'
    : '1 to 65535; syslog uses 514.';
  $('port').placeholder = tls ? '6514' : '514';
  if (wireOffered) showWireFields('', { transport: formView().transport, format: formView().format });
  if (loaded) {
    const still = changedFields(formView(), viewOf(loaded)).map(([key]) => key);
    document.querySelectorAll('.unstored').forEach((note) => {
      if (!still.includes(note.dataset.field)) note.remove();
    });
  }
}

// ---- reading the form ----------------------------------------------------------------

// The form's values for "set" or "test", or null after marking what is wrong. Only the
// fields the device will use are judged: with the switch off a save stores the switch alone.
export function readForm(forTest) {
  const form = $('settings');
  clearFieldErrors(form);
  const problems = [];
  const view = formView();
  const judged = view.enable || forTest;
  let port = null;
  if (judged) {
    const serverWrong = serverProblem(view.server);
    if (serverWrong) problems.push(['server', serverWrong]);
    port = portOf(view.port);
    if (port === null) problems.push(['port', PORT_SENTENCE]);
    if (!view.level_filter && !forTest) problems.push(['level_filter', 'Check at least one severity.']);
    if (wireOffered && !forTest) problems.push(...wireProblems('', { transport: view.transport, format: view.format }));
  }
  if (problems.length) {
    problems.forEach(([id, text]) => setFieldError(id, text));
    focusField(problems[0][0]);
    showFailure('Some values need attention; nothing was sent.');
    return null;
  }
  if (!view.enable && !forTest) return { enable: false };
  const appFilter = {};
  applications.forEach((a) => { appFilter[a] = $(`app-${a}`).checked; });
  const levels = view.level_filter.split(',');
  return {
    enable: view.enable,
    server: view.server,
    port,
    protocol: view.transport === 'udp' ? 'udp' : 'tcp',
    ssl: view.transport === 'tls',
    format: view.format,
    // Every severity is the empty filter, as a fresh device stores it.
    level_filter: levels.length === SEVERITY_WORDS.length ? '' : levels.join(','),
    app_filter: appFilter,
  };
}

// ---- loading and saving --------------------------------------------------------------

// Destination 1 in the whole configuration, with the configuration's etag; null when this
// device has no configuration API (its wire options are then the device's defaults, not shown).
async function readFirstInConfig() {
  const reply = await call(CONFIG_API, 'get', {});
  if (reply.error && reply.error.code === 102) return null;
  const first = reply.success && reply.data && Array.isArray(reply.data.destinations)
    ? reply.data.destinations.find((d) => d.id === 1) : null;
  if (!first) throw new Error(`The settings could not be read. ${failureText(reply)}`);
  return { first, etag: reply.data.etag };
}

// The settings as stored: the syslog client's, and what destination 1's records carry.
async function readStored() {
  const reply = await call(CLIENT_API, 'get', {});
  if (!reply.success) throw new Error(`The settings could not be read. ${failureText(reply)}`);
  const inConfig = await readFirstInConfig();
  wireOffered = inConfig !== null;
  if (!inConfig) return reply.data;
  const wire = {};
  WIRE_KEYS.forEach((key) => { wire[key] = inConfig.first[key]; });
  return { ...reply.data, ...wire, configTransport: inConfig.first.transport };
}

// Destination 1's wire options stored through the configuration API over the etag read just
// now, when they differ from what the form loaded: null when stored (or nothing to store),
// else what to say, with the field to mark. A change another client made to them since the
// page loaded them is shown, not saved over.
async function saveWire(wire, before, overwrite) {
  const inConfig = await readFirstInConfig();
  if (!inConfig) return { text: 'This device no longer keeps what the records carry; the other settings were saved.' };
  const mine = JSON.stringify(wireViewOf(wire, ''));
  if (mine === JSON.stringify(wireViewOf(inConfig.first, ''))) return null;
  if (!overwrite && JSON.stringify(wireViewOf(before, '')) !== JSON.stringify(wireViewOf(inConfig.first, ''))) {
    return { conflict: true };
  }
  const reply = await call(CONFIG_API, 'apply', {
    state: 'merged', if_match: inConfig.etag, destinations: [{ id: 1, ...wire }],
  });
  if (reply.success) return null;
  const code = reply.error ? reply.error.code : undefined;
  if (code === 5010) return { conflict: true };
  if (SAVED_CODES.includes(code)) return { code };
  const data = code === 120 && reply.error.data ? reply.error.data : null;
  if (data && WIRE_KEYS.includes(data.name)) {
    const reason = String(data.reason || 'refused');
    return {
      field: data.name,
      reason: `${reason[0].toUpperCase()}${reason.slice(1)}${/[.!?]$/.test(reason) ? '' : '.'}`,
      text: `The other settings were saved, but not "${wireLabel(data.name)}" of destination 1: the device says it ${reason}.`,
    };
  }
  return { text: `The other settings were saved, but not what the records carry. ${failureText(reply)}` };
}

export async function loadSettings() {
  let settings;
  try {
    settings = await readStored();
  } catch (err) {
    showFailure(err.message);
    return null;
  }
  loaded = settings;
  fillForm(settings);
  return settings;
}

const sameSettings = (a, b) => JSON.stringify(viewOf(a)) === JSON.stringify(viewOf(b));

function showConflict(fresh, text) {
  const mine = viewOf(loaded);
  const now = viewOf(fresh);
  $('conflict-text').textContent = text || ('Not saved: the settings on the device changed since this page loaded them '
    + '(in another tab or by another client). What changed there:');
  $('conflict-changes').replaceChildren(...changedFields(mine, now).map(([key, , label]) => {
    const item = document.createElement('li');
    item.textContent = `${label}: ${valueWords(key, mine)} before, ${valueWords(key, now)} now.`;
    return item;
  }));
  $('conflict').hidden = false;
}

function hideConflict() {
  $('conflict').hidden = true;
  pending = null;
}

// The field that the platform's reason for a failed start names, if any.
function fieldOfReason(reason) {
  if (/host name|server/i.test(reason)) return 'server';
  if (/port/i.test(reason)) return 'port';
  if (/severit|level/i.test(reason)) return 'level_filter';
  if (/\bCA\b|certificate|TLS/.test(reason)) return 'transport';
  return '';
}

// The words after a reply whose settings were saved but whose start, restart or stop failed:
// why (as the status report says), where records go now, and what to do.
async function savedButNotRunning(code) {
  const words = [MODULE_SENTENCES[code]];
  let field = '';
  try {
    const reply = await call(STATUS_API, 'status', {});
    const status = reply.success && reply.data ? reply.data : null;
    const command = status && status.last_command;
    if (command && !command.ok && command.reason) {
      const reason = withoutPaths(command.reason);
      words.push(`The device says: ${reason}.`);
      field = fieldOfReason(reason);
    }
    const instance = status && status.instance;
    if (instance && instance.running && instance.target) {
      words.push(`Records still go to ${describeTarget(instance.target)}, as before this save.`);
    } else if (status) {
      words.push('Nothing is forwarded now.');
    }
    if (status && status.target && status.enable) words.push(`Stored: ${describeTarget(status.target)}.`);
  } catch {
    // The reply's words alone.
  }
  words.push(field ? 'Correct the marked field and save again.' : 'Correct the settings and save again.');
  return { text: words.join(' '), field };
}

async function saveNow(params) {
  const used = document.activeElement;
  // Set when the save went through: the words that the status then confirms or turns into a warning.
  let saved = null;
  let stored = false;
  // What the form was loaded from, and whether it is saved over another client's change.
  const before = loaded;
  const overwrite = pending !== null;
  // Destination 1's wire options go with a save that switches forwarding on.
  const wire = params.enable && wireOffered ? wireParams('') : null;
  setBusy(true);
  showMessage('Saving…');
  try {
    if (!pending) {
      const fresh = await readStored();
      if (!sameSettings(fresh, loaded)) {
        clearMessages();
        pending = params;
        showConflict(fresh);
        return;
      }
    }
    hideConflict();
    const reply = await call(CLIENT_API, 'set', params);
    const code = reply.error ? reply.error.code : undefined;
    if (reply.success || SAVED_CODES.includes(code)) {
      stored = true;
      const edited = formView();
      const wireSaid = wire && reply.success ? await saveWire(wire, before, overwrite) : null;
      loaded = await readStored();
      if (wireSaid && wireSaid.conflict) {
        // The rest is saved; the wire options wait over what the device has now.
        const fresh = loaded;
        loaded = { ...fresh };
        WIRE_KEYS.forEach((key) => { loaded[key] = before[key]; });
        clearMessages();
        pending = params;
        showConflict(fresh, 'The other settings were saved, but not what the records carry: it changed on the device since '
          + 'this page loaded it (in another tab or by another client). What changed there:');
        return;
      }
      // A refused option stays in the form as entered, marked; the rest shows as stored.
      if (params.enable && !wireSaid) fillForm(loaded);
      if (wireSaid && wireSaid.code) {
        showFailure((await savedButNotRunning(wireSaid.code)).text);
      } else if (wireSaid) {
        if (wireSaid.field) {
          setFieldError(wireSaid.field, wireSaid.reason);
          focusField(wireSaid.field);
        }
        showFailure(wireSaid.text);
      } else if (reply.success && params.enable) {
        showMessage('Saved. Forwarding is on.');
        saved = 'Saved. Forwarding is on.';
      } else if (reply.success) {
        const dropped = changedFields(edited, viewOf(loaded));
        markUnstored(dropped);
        showMessage(dropped.length === 0 ? 'Saved. Forwarding is off.'
          : `Saved: forwarding is off. While it is off the device stores only the switch, so these were not stored: ${
            dropped.map(([, , label]) => label).join(', ')}. They stay in the form, unsaved.`);
      } else {
        const { text, field } = await savedButNotRunning(code);
        if (field) setFieldError(field, 'Forwarding did not start with this value.');
        showFailure(text);
      }
      return;
    }
    markRefusedField(reply);
    if (code === 5009) setFieldError('port', MODULE_SENTENCES[5009]);
    if (code === 5006) setFieldError('transport', MODULE_SENTENCES[5006]);
    showFailure(`Not saved. ${failureText(reply)}`);
  } catch (err) {
    showFailure(err.message);
  } finally {
    // The table, the "Backup of" choices and the etag are read again after every save.
    if (stored) document.dispatchEvent(new CustomEvent('vexo-saved', { detail: { savedText: saved } }));
    endSave(used, showFormState);
    refreshStatus();
  }
}

// Another tab or client changed the configuration: a form without unsaved changes shows the
// device's settings at once; one with unsaved changes is marked as no longer over them.
async function changedElsewhere(event) {
  const byThisPage = Boolean(event && event.detail && event.detail.byThisPage);
  if (isBusy() || !loaded || pending) return;
  let fresh;
  try {
    fresh = await readStored();
  } catch {
    return;
  }
  if (sameSettings(fresh, loaded)) return;
  if (hasUnsavedChanges()) {
    showConflict(fresh);
  } else {
    loaded = fresh;
    fillForm(fresh);
    if (!byThisPage) showMessage('Destination 1 was changed in another tab or by another client; the form shows it as the device has it now.');
  }
}

function save(event) {
  event.preventDefault();
  if (isBusy()) return;
  clearMessages();
  hideConflict();
  const params = readForm(false);
  if (params) saveNow(params);
}

// ---- start ---------------------------------------------------------------------------

export function startSettings() {
  buildSeverities();
  buildWireFields($('wire'), '');
  const form = $('settings');
  form.addEventListener('submit', save);
  form.addEventListener('input', showFormState);
  form.addEventListener('change', showFormState);
  // Enter in a checkbox or a radio button is no request to save.
  form.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.matches('input[type="checkbox"], input[type="radio"]')) {
      event.preventDefault();
    }
  });
  $('conflict-reload').addEventListener('click', async () => {
    if (isBusy()) return;
    setBusy(true);
    let settings = null;
    try {
      settings = await loadSettings();
    } finally {
      setBusy(false);
    }
    if (!settings) return;
    // The question goes once the form shows what the device has.
    hideConflict();
    $('save').focus();
    showMessage('Loaded the settings the device has now; the changes made here were dropped.');
  });
  $('conflict-overwrite').addEventListener('click', () => {
    if (isBusy() || $('conflict').hidden) return;
    // Marked stale by another tab's change, the form is saved as it stands now.
    const params = pending || readForm(false);
    if (!params) return;
    pending = params;
    $('save').focus();
    saveNow(params);
  });
  document.addEventListener('vexo-changed-elsewhere', changedElsewhere);
  window.addEventListener('beforeunload', (event) => {
    if (!hasUnsavedChanges()) return;
    event.preventDefault();
    event.returnValue = '';
  });
}
