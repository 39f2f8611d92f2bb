// The table of every destination (1 to 8; destination 1's form is settings.js's, under its
// row): each one's target, transport, format, backup, state and figures, one form to add or
// edit one, a test and a removal by id, each at its row, and the switch of all forwarding. As
// with the settings form, a save or a removal is made only over what the page read (another
// tab's change is shown at once, never silently overwritten), and nothing is called stored
// before the device's list shows it.
import { call, DESTINATIONS_API, STATUS_API } from './api.js';
import {
  clearFieldErrors, clearMessages, endSave, focusField, isBusy, setBusy, setFieldError, showFailure, showMessage,
} from './ui.js';
import {
  APPLICATION_LABELS, MODULE_SENTENCES, REASONS, SAVED_CODES, SEVERITIES, SEVERITY_WORDS, failureText, withoutPaths,
} from './words.js';
import { PORT_SENTENCE, isIpLiteral, portOf, serverProblem } from './rules.js';
import { caMissing, failingStep, readStatusNow } from './test-record.js';
import { choice, startThreshold, syncThreshold } from './settings.js';
import { onStatus, refreshStatus, when } from './status.js';
import {
  COLUMNS, figure, fillRow, reasonOf, records, row, stateOf,
} from './destination-row.js';
import {
  NEW_DESTINATION, STATE_WORDS, capital, changedFields, controlOf, describeDestination, fullStop, labelOf, nameOf,
  viewOf, words,
} from './destination-words.js';

const $ = (id) => document.getElementById(id);
const PART = 'destinations';

// The device's last list: every destination, the first included, in id order (null: not read).
let list = null;
let max = 8;
// The destination the form shows: its id (null for a new one) and the stored one it was filled
// from (null for a new one).
let editing = null;
// A save that waits for the administrator's word after the destination changed on the device.
let pending = null;
// A Close (or another Edit) asked for while the form had unsaved changes: the next one goes on.
let dropAsked = false;
// The status report's word on each destination, by id.
let states = new Map();
// The application keys of the form, in the page's order.
let applications = [];
let testAbort = null;

function formView() {
  return {
    enable: $('dest-enable').checked,
    server: $('dest-server').value.trim(),
    port: $('dest-port').value.trim(),
    transport: document.querySelector('input[name="dest-transport"]:checked')?.value || 'udp',
    format: document.querySelector('input[name="dest-format"]:checked')?.value || 'bsd',
    level_filter: SEVERITY_WORDS.filter((s) => $(`dest-level-${s}`).checked).join(','),
    app_filter: applications.filter((a) => $(`dest-app-${a}`).checked).sort().join(','),
    backup_of: $('dest-backup_of').value,
  };
}

// ---- the table -----------------------------------------------------------------------

// A row of the table's full width under a destination's row: destination 1's settings form,
// or the panel of the row acted on (its form, progress and outcome).
function wideRow(id, content) {
  let tr = $(id);
  if (!tr) {
    tr = document.createElement('tr');
    tr.id = id;
    tr.className = 'wide-row';
    const td = document.createElement('td');
    td.colSpan = COLUMNS.length + 1;
    tr.append(td);
  }
  if (content.parentElement !== tr.firstChild) tr.firstChild.append(content);
  return tr;
}

// The row after which the panel shows (null: under the last row, for a new destination).
let panelAfter = null;

// Puts the panel (form, progress, outcome) under the row of destination `id`.
export function panelAt(id) {
  panelAfter = id;
  placeWideRows();
}

// Rows are moved only when they are not in place already: a moved row loses the focus of the
// control in it.
function placeWideRows() {
  const body = $('dest-list');
  const settingsRow = wideRow('settings-row', $('settings'));
  const first = $('dest-row-1');
  if (first && first.nextElementSibling !== settingsRow) first.after(settingsRow);
  const panelRow = wideRow('dest-panel-row', $('dest-panel'));
  let anchor = panelAfter !== null ? $(`dest-row-${panelAfter}`) : null;
  if (anchor && anchor.nextElementSibling === settingsRow) anchor = settingsRow;
  if (anchor) {
    if (anchor.nextElementSibling !== panelRow) anchor.after(panelRow);
  } else if (body.lastElementChild !== panelRow) {
    body.append(panelRow);
  }
}

// The table from the device's list: rows are updated where they are, added and removed one by
// one, so a save of one destination moves nothing else on the page.
function renderList() {
  const others = list.filter((d) => d.id !== 1);
  const full = list.length >= max;
  let summary = others.length === 0 ? `Destination 1 only; up to ${max} destinations.`
    : `${list.length} of ${max} destinations.`;
  if (full) summary += ` All ${max} are in use: remove one to add another.`;
  $('dest-summary').textContent = summary;
  $('dest-add').hidden = full;
  const body = $('dest-list');
  const ids = new Set(list.map((d) => d.id));
  body.querySelectorAll('tr.dest').forEach((tr) => { if (!ids.has(Number(tr.dataset.id))) tr.remove(); });
  let previous = null;
  list.forEach((d) => {
    let tr = $(`dest-row-${d.id}`);
    if (tr) fillRow(tr, d, states.get(d.id), list);
    else tr = row(d, states.get(d.id), list);
    let at = previous;
    // In id order, each after the one before it and the wide rows that belong to that one.
    const belongs = (next) => next && (next.id === 'settings-row'
      || (next.id === 'dest-panel-row' && at && panelAfter === Number(previous.dataset.id)));
    while (at && belongs(at.nextElementSibling)) at = at.nextElementSibling;
    if (at ? at.nextElementSibling !== tr : body.firstElementChild !== tr) {
      if (at) at.after(tr);
      else body.prepend(tr);
    }
    previous = tr;
  });
  if (panelAfter !== null && !ids.has(panelAfter)) panelAfter = null;
  placeWideRows();
  // Buttons drawn while a request runs wait like the others.
  if (isBusy()) setBusy(true);
  showAllSwitch();
  // What the form shows may be gone from the device meanwhile: it says so at once.
  if (editing && editing.id && !list.some((d) => d.id === editing.id) && !pending) showRemoved();
}

function take(data) {
  list = [...data.destinations].sort((a, b) => a.id - b.id);
  max = typeof data.max === 'number' ? data.max : 8;
  renderList();
}

// The device's list, or null when this device offers no further destinations.
async function readList() {
  const reply = await call(DESTINATIONS_API, 'list', {});
  if (reply.success && reply.data && Array.isArray(reply.data.destinations)) return reply.data;
  if (reply.error && reply.error.code === 102) return null;
  throw new Error(`The destinations could not be read. ${failureText(reply)}`);
}

function notOffered() {
  list = null;
  $('dest-summary').textContent = 'This device offers no further destinations: records go to destination 1 only.';
  $('dest-add').hidden = true;
  $('all-toggle').hidden = true;
}

// Reads the list and shows it; false when it could not be read.
export async function loadDestinations() {
  let data;
  try {
    data = await readList();
  } catch (err) {
    $('dest-summary').textContent = 'Not known: the list could not be read.';
    showFailure(err.message, PART);
    return false;
  }
  if (data === null) notOffered();
  else take(data);
  await readEtag();
  return data !== null;
}

// A status report: each destination's state in its row. A report that names other
// destinations than the list (another tab or client added or removed one) reads the list again.
function statusRead(status) {
  if (!Array.isArray(status.destinations)) return;
  states = new Map(status.destinations.map((s) => [s.id, s]));
  const since = (status.delivery && status.delivery.since) || (status.instance && status.instance.since);
  $('dest-counted').textContent = since ? `Passed on, waiting and lost are counted since ${when(since)}, when forwarding last started.`
    : 'Passed on, waiting and lost are counted while forwarding runs.';
  if (!list) return;
  const ids = (xs) => xs.map((x) => x.id).sort((a, b) => a - b).join(',');
  if (ids(status.destinations) !== ids(list) && !isBusy()) {
    loadDestinations();
    return;
  }
  list.forEach((d) => {
    const tr = $(`dest-row-${d.id}`);
    if (tr) fillRow(tr, d, states.get(d.id), list);
  });
  followSave();
  if (!isBusy()) checkEtag();
}


// ---- the switch of all forwarding, the etag, what a save became ----------------------

const CONFIG_API = 'VEXO.Core.SyslogForward.Config';
// The etag of the device's whole configuration as this page last read it (null: not known).
let etag = null;
let configOffered = true;

async function readConfig() {
  const reply = await call(CONFIG_API, 'get', {});
  if (reply.success && reply.data) return reply.data;
  if (reply.error && reply.error.code === 102) configOffered = false;
  return null;
}

async function readEtag() {
  if (!configOffered) return;
  try {
    const doc = await readConfig();
    etag = doc ? doc.etag : null;
  } catch {
    etag = null;
  }
}

// A change another tab or client made: the table, destination 1's form and the open form
// show it at once (a form with unsaved changes is marked as no longer what the device has).
async function checkEtag() {
  if (!configOffered || etag === null) {
    if (etag === null) readEtag();
    return;
  }
  let doc;
  try {
    doc = await readConfig();
  } catch {
    return;
  }
  if (!doc || doc.etag === etag || isBusy()) return;
  etag = doc.etag;
  take({ destinations: doc.destinations, max });
  document.dispatchEvent(new CustomEvent('vexo-changed-elsewhere'));
  if (!editing || !editing.id || pending) return;
  const now = list.find((x) => x.id === editing.id);
  if (!now) return;
  if (changedFields(viewOf(now), baseline()).length === 0) return;
  if (destinationUnsaved()) {
    showChanged(now);
  } else {
    editing = { id: now.id, loaded: now };
    fill(now);
    showMessage(`Destination ${now.id} was changed in another tab or by another client; the form shows it as the device has it now.`, PART);
  }
}

// Forwarding as a whole: on while any destination is switched on.
function showAllSwitch() {
  if (!list) return;
  const on = list.filter((d) => d.enable).map((d) => d.id);
  $('all-state').textContent = on.length
    ? `Forwarding is on for ${on.length === 1 ? 'destination' : 'destinations'} ${on.join(', ')}.`
    : 'Forwarding is off for every destination.';
  $('all-toggle').textContent = on.length ? 'Stop all forwarding' : 'Start all forwarding';
  $('all-toggle').dataset.on = on.length ? 'true' : 'false';
}

// Every destination switched off, or every one with a server switched on, in one change of
// the whole configuration (made only over what this page read).
async function toggleAll() {
  if (isBusy() || !list) return;
  const stop = $('all-toggle').dataset.on === 'true';
  setBusy(true);
  showMessage(stop ? 'Stopping all forwarding…' : 'Starting all forwarding…', 'all');
  try {
    const doc = await readConfig();
    if (!doc) throw new Error('This device cannot switch every destination at once; switch each one in its form.');
    const changes = doc.destinations.filter((d) => (stop ? d.enable : !d.enable && d.server))
      .map((d) => ({ id: d.id, enable: !stop }));
    if (changes.length === 0) {
      showMessage(stop ? 'Forwarding was off for every destination already.' : 'No destination with a server is switched off.', 'all');
      return;
    }
    const reply = await call(CONFIG_API, 'apply', { state: 'merged', if_match: doc.etag, destinations: changes });
    const code = reply.error ? reply.error.code : undefined;
    etag = reply.success && reply.data ? reply.data.etag : null;
    const fresh = await readList();
    if (fresh !== null) take(fresh);
    const which = changes.map((c) => c.id).join(', ');
    if (reply.success) {
      showMessage(stop ? `Stopped: destinations ${which} switched off; nothing is forwarded now.`
        : `Started: destinations ${which} switched on.`, 'all');
    } else if (SAVED_CODES.includes(code)) {
      const why = reply.error.data && reply.error.data.reason ? ` The device says: ${fullStop(withoutPaths(reply.error.data.reason))}` : '';
      showFailure(`Stored, but forwarding did not ${stop ? 'stop' : 'start'} with it.${why}`, 'all');
    } else if (code === 5010) {
      showFailure('Not changed: another tab or client changed the destinations a moment ago. The table shows them as they are now; try again.', 'all');
    } else {
      showFailure(`Not changed. ${refusalText(reply, null)}`, 'all');
    }
  } catch (err) {
    showFailure(err.message, 'all');
  } finally {
    setBusy(false);
    // Destination 1's form shows its switch as now stored.
    document.dispatchEvent(new CustomEvent('vexo-changed-elsewhere', { detail: { byThisPage: true } }));
    refreshStatus();
    $('all-toggle').focus();
  }
}

// A save's outcome follows the status: once the status says what became of the saved
// destination, "Saved" turns into whether it forwards, or into a warning with the reason.
let watched = null;
const WATCH_MS = 60000;

// Status reads this soon after a save may still be of the instance before it.
const SETTLE_MS = 3000;

export function watchSave(id, part, savedText) {
  const report = states.get(id);
  const forwarded = report && report.delivery && typeof report.delivery.forwarded === 'number' ? report.delivery.forwarded : 0;
  watched = { id, part, savedText, forwarded, from: Date.now() + SETTLE_MS, until: Date.now() + WATCH_MS };
  [3000, 7000, 12000, 20000, 30000].forEach((ms) => setTimeout(refreshStatus, ms));
}

function followSave() {
  if (!watched) return;
  const w = watched;
  const region = $(w.part === 'settings' ? 'message' : 'dest-message');
  const alert = $(w.part === 'settings' ? 'alert' : 'dest-alert');
  // Another outcome took the region meanwhile.
  if (!region.textContent.startsWith(w.savedText) && !alert.textContent.startsWith(w.savedText)) {
    watched = null;
    return;
  }
  const report = states.get(w.id);
  const state = stateOf(report);
  const d = (list || []).find((x) => x.id === w.id);
  if (!report || !d || Date.now() < w.from || report.target_matches === false) return;
  if (!d.enable || state === 'off') {
    watched = null;
    return;
  }
  // Forwarding is confirmed by records passed on and no failure since; a standby backup by its word.
  const passed = report.delivery && report.delivery.forwarded > w.forwarded && !report.last_failure;
  if ((state === 'forwarding' && passed) || state === 'standby' || state === 'taking over') {
    region.textContent = `${w.savedText} Destination ${w.id} is ${STATE_WORDS[state].toLowerCase()}.`;
    alert.textContent = '';
    watched = null;
    return;
  }
  if (state === 'waiting' || state === 'away') {
    const failure = report.last_failure && report.last_failure.reason ? `: ${withoutPaths(report.last_failure.reason)}` : '';
    alert.textContent = `${w.savedText} But destination ${w.id} does not forward: its server does not take records${failure}. Use "Send a test record" (Test in its row) to see why.`;
    region.textContent = '';
    return;
  }
  if (Date.now() > w.until && state === 'forwarding') {
    watched = null;
    return;
  }
  if (Date.now() > w.until) {
    alert.textContent = `${w.savedText} But the status does not say yet that destination ${w.id} forwards: ${reasonOf(report, d, list)} Use "Send a test record" (Test in its row) to see why.`;
    region.textContent = '';
    watched = null;
  }
}

// ---- the form ------------------------------------------------------------------------

function buildApplications(reported) {
  const known = Object.keys(APPLICATION_LABELS);
  const keys = [...known.filter((k) => reported.includes(k)), ...reported.filter((k) => !known.includes(k))];
  if (keys.length === applications.length && keys.every((k, i) => k === applications[i])) return;
  applications = keys;
  $('dest-app-choices').replaceChildren(...keys.map((key) => choice(`dest-app-${key}`, key, APPLICATION_LABELS[key] || key)));
}

// The destinations this one may back up: every other one on the list.
function buildBackupChoices(id, chosen) {
  const none = new Option('None: it takes its records as they come', '');
  const others = (list || []).filter((d) => d.id !== id).map((d) => new Option(
    `Destination ${d.id}: ${describeDestination(d)}`, String(d.id),
  ));
  // A stored backup of a destination that is gone is shown as it is stored.
  if (chosen && !others.some((o) => o.value === chosen)) {
    others.push(new Option(`Destination ${chosen} (not on the device's list)`, chosen));
  }
  $('dest-backup_of').replaceChildren(none, ...others);
}

// The form's heading and Save button name the destination it shows.
function nameForm() {
  $('dest-form-heading').textContent = editing.id ? `Destination ${editing.id}` : 'New destination';
  $('dest-save').textContent = editing.id ? `Save destination ${editing.id}` : 'Add this destination';
}

function fill(d) {
  const view = viewOf(d);
  nameForm();
  $('dest-enable').checked = view.enable;
  $('dest-server').value = view.server;
  $('dest-port').value = view.port;
  $(`dest-transport-${view.transport}`).checked = true;
  $(`dest-format-${view.format}`).checked = true;
  const levels = view.level_filter.split(',');
  SEVERITY_WORDS.forEach((s) => { $(`dest-level-${s}`).checked = levels.includes(s); });
  // Which applications there are comes from the device: the keys of the first destination.
  const first = (list || []).find((x) => x.id === 1);
  const keys = Object.keys((first && first.app_filter) || d.app_filter || {});
  buildApplications([...new Set([...keys, ...Object.keys(d.app_filter || {})])]);
  const apps = d.app_filter || {};
  applications.forEach((a) => { $(`dest-app-${a}`).checked = apps[a] === true; });
  buildBackupChoices(editing.id, view.backup_of);
  $('dest-backup_of').value = view.backup_of;
  dropAsked = false;
  showFormState();
}

const baseline = () => viewOf(editing.loaded || NEW_DESTINATION);

export function destinationUnsaved() {
  return editing !== null && changedFields(formView(), baseline()).length > 0;
}

function showFormState() {
  if (!editing) return;
  $('dest-unsaved').hidden = !destinationUnsaved();
  syncThreshold('dest-level-threshold', 'dest-level');
  const tls = $('dest-transport-tls').checked;
  $('dest-port-hint').textContent = tls ? '1 to 65535; syslog over TLS uses 6514.' : '1 to 65535; syslog uses 514.';
  $('dest-port').placeholder = tls ? '6514' : '514';
}

function openForm(d) {
  editing = { id: d ? d.id : null, loaded: d };
  hideConflict();
  clearFieldErrors($('dest-form'));
  fill(d || NEW_DESTINATION);
  $('dest-form').hidden = false;
  $('dest-server').focus();
}

function closeForm() {
  const id = editing && editing.id;
  editing = null;
  hideConflict();
  $('dest-form').hidden = true;
  const back = (id && $(`dest-edit-${id}`)) || $('dest-add');
  if (back && !back.hidden) back.focus();
}

// True when the form may show something else: nothing unsaved, or a second ask.
function mayDropForm() {
  if (!destinationUnsaved() || dropAsked) return true;
  dropAsked = true;
  showFailure(`The changes to ${nameOf(editing.id)} are not saved. Save them, or ask again to drop them.`, PART);
  return false;
}

// The form's destination for "set", or null after marking what is wrong. The device stores
// every field of a destination, switched on or off, so every field is judged.
function readDestForm() {
  clearFieldErrors($('dest-form'));
  const view = formView();
  const problems = [];
  const serverWrong = serverProblem(view.server);
  if (serverWrong) problems.push(['dest-server', serverWrong]);
  const port = portOf(view.port);
  if (port === null) problems.push(['dest-port', PORT_SENTENCE]);
  if (!view.level_filter) problems.push(['dest-level_filter', 'Check at least one severity.']);
  if (problems.length) {
    problems.forEach(([id, text]) => setFieldError(id, text));
    focusField(problems[0][0]);
    showFailure(`Some values of ${nameOf(editing.id)} need attention; nothing was sent.`, PART);
    return null;
  }
  const appFilter = {};
  applications.forEach((a) => { appFilter[a] = $(`dest-app-${a}`).checked; });
  const levels = view.level_filter.split(',');
  const d = {
    enable: view.enable,
    server: view.server,
    port,
    transport: view.transport,
    format: view.format,
    level_filter: levels.length === SEVERITY_WORDS.length ? '' : levels.join(','),
    app_filter: appFilter,
    backup_of: view.backup_of ? Number(view.backup_of) : null,
  };
  return editing.id ? { id: editing.id, ...d } : d;
}

// ---- refusals and conflicts ----------------------------------------------------------

// A refusal (120) in the page's words, naming the field by its label and the destination.
function refusalText(reply, id) {
  const error = reply.error || {};
  const data = error.data;
  if (error.code !== 120 || !data || typeof data !== 'object') return failureText(reply);
  const whose = typeof data.destination === 'number' ? `destination ${data.destination}` : nameOf(id);
  const reason = REASONS[data.reason] ? REASONS[data.reason].toLowerCase() : fullStop(String(data.reason || 'refused'));
  // A refusal of the id is one of the destination itself, not of a field of the form.
  if (data.name === 'id') {
    if (/maximum/.test(String(data.reason))) return `All ${max} destinations are in use: remove one to add another.`;
    return `The device refused ${whose}: its id ${reason}`;
  }
  return `The device refused "${labelOf(data.name)}" of ${whose}: ${reason}`;
}


// Marks the field a refusal of the form's destination names; true when there was one.
function markRefusal(reply, id) {
  const data = reply.error && reply.error.code === 120 ? reply.error.data || {} : null;
  if (!data) return false;
  if (typeof data.destination === 'number' && data.destination !== id) return false;
  const control = controlOf(data.name);
  if (!control) return false;
  setFieldError(control, REASONS[data.reason] || capital(fullStop(String(data.reason || 'refused'))));
  focusField(control);
  return true;
}

function showChanged(now) {
  const mine = baseline();
  const there = viewOf(now);
  $('dest-conflict-text').textContent = `Not saved: destination ${editing.id} changed on the device since this page `
    + 'loaded it (in another tab or by another client). What changed there:';
  $('dest-conflict-changes').replaceChildren(...changedFields(mine, there).map(([key, , label]) => {
    const li = document.createElement('li');
    li.textContent = `${label}: ${words(key, mine)} before, ${words(key, there)} now.`;
    return li;
  }));
  $('dest-conflict-reload').textContent = `Load destination ${editing.id} as the device has it`;
  $('dest-conflict-overwrite').textContent = 'Save mine over them';
  $('dest-conflict').dataset.kind = 'changed';
  $('dest-conflict').hidden = false;
}

function showRemoved() {
  $('dest-conflict-text').textContent = `Destination ${editing.id} is no longer on the device: it was removed (in `
    + 'another tab or by another client) since this page loaded it. Nothing of this form is saved unless you ask.';
  $('dest-conflict-changes').replaceChildren();
  $('dest-conflict-reload').textContent = 'Drop my changes';
  $('dest-conflict-overwrite').textContent = 'Save mine as a new destination';
  $('dest-conflict').dataset.kind = 'removed';
  $('dest-conflict').hidden = false;
}

function hideConflict() {
  $('dest-conflict').hidden = true;
  pending = null;
}

// ---- saving, testing, removing -------------------------------------------------------

// Why a stored destination did not start, as the status report's last command says.
async function savedButNotApplied(code, id) {
  const verb = { 5002: 'start', 5003: 'stop', 5004: 'restart' }[code];
  const said = [`Destination ${id} was saved, but forwarding did not ${verb} with it.`];
  try {
    const reply = await call(STATUS_API, 'status', {});
    const command = reply.success && reply.data ? reply.data.last_command : null;
    if (command && !command.ok && command.reason) said.push(`The device says: ${fullStop(withoutPaths(command.reason))}`);
  } catch {
    // The reply's words alone.
  }
  said.push('Correct it and save again.');
  return said.join(' ');
}

async function saveNow(d) {
  const used = document.activeElement;
  const known = new Set((list || []).map((x) => x.id));
  setBusy(true);
  showMessage('Saving…', PART);
  try {
    if (!pending && d.id) {
      const fresh = await readList();
      if (fresh === null) throw new Error('This device no longer offers further destinations; nothing was saved.');
      take(fresh);
      const now = list.find((x) => x.id === d.id);
      if (!now) {
        clearMessages();
        showRemoved();
        return;
      }
      if (changedFields(viewOf(now), baseline()).length) {
        clearMessages();
        pending = d;
        showChanged(now);
        return;
      }
    }
    hideConflict();
    const reply = await call(DESTINATIONS_API, 'set', { destination: d });
    const code = reply.error ? reply.error.code : undefined;
    if (reply.success || SAVED_CODES.includes(code)) {
      const fresh = await readList();
      if (fresh !== null) take(fresh);
      const made = (list || []).map((x) => x.id).filter((x) => !known.has(x));
      const id = (reply.success && reply.data && reply.data.id) || d.id || made[0];
      const stored = (list || []).find((x) => x.id === id);
      if (!stored) {
        showFailure(`The device answered that ${nameOf(id)} was saved, but its list does not show it.`, PART);
        return;
      }
      editing = { id, loaded: stored };
      panelAt(id);
      fill(stored);
      if (reply.success) {
        const backup = stored.backup_of ? `, backup of destination ${stored.backup_of}` : '';
        const savedText = `Saved: destination ${id} is ${describeDestination(stored)}${backup}${stored.enable ? '' : ', switched off'}.`;
        showMessage(savedText, PART);
        if (stored.enable) watchSave(id, PART, savedText);
      } else {
        showFailure(await savedButNotApplied(code, id), PART);
      }
      return;
    }
    const refused = code === 120 ? reply.error.data || {} : {};
    if (d.id && refused.name === 'id' && /does not exist/.test(String(refused.reason))) {
      // Removed between this page's reading and its save.
      clearMessages();
      if (list) list = list.filter((x) => x.id !== d.id);
      showRemoved();
      return;
    }
    markRefusal(reply, d.id);
    showFailure(`Not saved. ${refusalText(reply, d.id)}`, PART);
  } catch (err) {
    showFailure(err.message, PART);
  } finally {
    etag = null;
    endSave(used, showFormState);
    refreshStatus();
  }
}

function save(event) {
  event.preventDefault();
  if (isBusy() || !editing) return;
  clearMessages();
  hideConflict();
  const d = readDestForm();
  if (d) saveNow(d);
}

async function sendTest(d) {
  const target = `destination ${d.id} at ${describeDestination(d)}`;
  panelAt(d.id);
  // The device tests what it stores: the form's unsaved changes are not part of it.
  const unsavedHere = editing && editing.id === d.id && destinationUnsaved()
    ? ` The test used the stored settings of destination ${d.id}, not the unsaved changes in the form.` : '';
  setBusy(true);
  testAbort = new AbortController();
  const started = performance.now();
  const tick = () => { $('dest-progress-time').textContent = `${Math.floor((performance.now() - started) / 1000)} s`; };
  $('dest-progress-text').textContent = `Sending a test record to ${target}…`;
  tick();
  $('dest-progress').hidden = false;
  $('dest-cancel').focus();
  const timer = setInterval(tick, 1000);
  const startedMs = Date.now();
  try {
    const status = await readStatusNow();
    const before = status === undefined ? undefined : status.last_test || null;
    // A TLS destination is not tested while no CA certificate of the server is installed: the
    // same rule as a save's (the device refuses to store TLS without it).
    if (d.transport === 'tls' && caMissing(status)) {
      showFailure(`Not sent. ${MODULE_SENTENCES[5006]}`, PART);
      return;
    }
    const reply = await call(DESTINATIONS_API, 'test', { id: d.id }, { signal: testAbort.signal });
    const code = reply.error ? reply.error.code : undefined;
    if (reply.success) {
      showMessage(`Test record sent: ${target} took it.${unsavedHere}`, PART);
    } else if (code === 120) {
      showFailure(`Not sent. ${refusalText(reply, d.id)}`, PART);
    } else {
      // The failing step as the status report names it for this test, as for destination 1's.
      const step = code === 5005 ? await failingStep(`${d.server} port ${d.port} (${d.transport})`,
        isIpLiteral(d.server) ? 'ip' : 'name', before, startedMs) : '';
      // With the step known, the generic sentence is not said again.
      const said = step.startsWith(' Failing step') ? `The test record was not sent.${step}` : `${failureText(reply)}${step}`;
      showFailure(`${capital(target)}: ${said}${unsavedHere}`, PART);
    }
  } catch (err) {
    if (err && err.name === 'AbortError') showMessage('Test cancelled. The device may still finish sending its record.', PART);
    else showFailure(err.message, PART);
  } finally {
    clearInterval(timer);
    testAbort = null;
    $('dest-progress').hidden = true;
    setBusy(false);
    const back = $(`dest-test-${d.id}`);
    if (back) back.focus();
    refreshStatus();
  }
}

// The records waiting for destination `id` as the status says it now (null: not known).
async function waitingNow(id) {
  try {
    const reply = await call(STATUS_API, 'status', {});
    const report = reply.success && reply.data ? (reply.data.destinations || []).find((x) => x.id === id) : null;
    return report && report.delivery ? figure(report.delivery.waiting) : null;
  } catch {
    return null;
  }
}

async function remove(d) {
  setBusy(true);
  showMessage('Removing…', PART);
  let focusAfter = null;
  try {
    const fresh = await readList();
    if (fresh === null) throw new Error('This device no longer offers further destinations.');
    take(fresh);
    const now = list.find((x) => x.id === d.id);
    if (!now) {
      showMessage(`Destination ${d.id} was removed already (in another tab or by another client).`, PART);
      return;
    }
    const changed = changedFields(viewOf(d), viewOf(now));
    if (changed.length) {
      showFailure(`Not removed: destination ${d.id} changed on the device since this page showed it (${
        changed.map(([, , label]) => label).join(', ')}). The list shows it as it is now; remove it again if you mean to.`, PART);
      focusAfter = $(`dest-remove-${d.id}`);
      return;
    }
    // What waits for it now is dropped with it: counted just before.
    const waited = await waitingNow(d.id);
    const reply = await call(DESTINATIONS_API, 'remove', { id: d.id });
    if (!reply.success) {
      const data = reply.error && reply.error.code === 120 ? reply.error.data || {} : null;
      // "destination 3 is its backup": the device keeps it, and says why.
      showFailure(data && data.name === 'id' && data.reason
        ? `Not removed: the device keeps destination ${d.id}, because ${fullStop(String(data.reason))}`
        : `Not removed. ${refusalText(reply, d.id)}`, PART);
      focusAfter = $(`dest-remove-${d.id}`);
      return;
    }
    const after = await readList();
    if (after !== null) take(after);
    if ((list || []).some((x) => x.id === d.id)) {
      showFailure(`The device answered that destination ${d.id} was removed, but its list still shows it.`, PART);
      return;
    }
    if (editing && editing.id === d.id) {
      editing = null;
      hideConflict();
      $('dest-form').hidden = true;
    }
    showMessage(`Removed destination ${d.id}: nothing more is sent to ${describeDestination(d)}.${
      waited ? ` ${capital(records(waited))} that waited for it were dropped.` : ''}`, PART);
  } catch (err) {
    showFailure(err.message, PART);
  } finally {
    etag = null;
    setBusy(false);
    refreshStatus();
    const target = focusAfter || $('dest-list').querySelector('button') || (!$('dest-add').hidden && $('dest-add'));
    if (target) target.focus();
  }
}

// The list's buttons: Edit, Test, Remove and the removal's question, by the row they are in.
function listClicked(event) {
  const b = event.target.closest('button');
  if (!b || isBusy()) return;
  const item = b.closest('tr.dest');
  const d = item && list && list.find((x) => x.id === Number(item.dataset.id));
  if (!d) return;
  clearMessages();
  const confirmBox = $(`dest-confirm-${d.id}`);
  if (b.id === 'dest-edit-1') {
    // Destination 1 is the syslog client's own settings, in their form under its row.
    $('settings-row').hidden = false;
    $('server').focus();
    return;
  }
  if (!b.id.startsWith('dest-confirm-keep')) panelAt(d.id);
  if (b.id === `dest-edit-${d.id}`) {
    if (editing && editing.id === d.id && !$('dest-form').hidden) {
      $('dest-server').focus();
      return;
    }
    if (mayDropForm()) openForm(d);
  } else if (b.id === `dest-test-${d.id}`) {
    sendTest(d);
  } else if (b.id === `dest-remove-${d.id}`) {
    const report = states.get(d.id);
    const waiting = report && report.delivery ? figure(report.delivery.waiting) : null;
    $(`dest-confirm-text-${d.id}`).textContent = `Remove destination ${d.id}? Its settings are deleted from the device and nothing more is sent to ${describeDestination(d)}.${
      waiting ? ` ${capital(records(waiting))} that wait for it now will be dropped.` : ''}${
      waiting === null ? ' Whether records wait for it is not known.' : ''}`;
    confirmBox.hidden = false;
    $(`dest-confirm-keep-${d.id}`).focus();
  } else if (b.id === `dest-confirm-keep-${d.id}`) {
    confirmBox.hidden = true;
    $(`dest-remove-${d.id}`).focus();
  } else if (b.id === `dest-confirm-remove-${d.id}`) {
    confirmBox.hidden = true;
    remove(d);
  }
}

// ---- start ---------------------------------------------------------------------------

export function startDestinations() {
  $('dest-level-choices').replaceChildren(...SEVERITIES.map(([word, label]) => choice(`dest-level-${word}`, word, label)));
  startThreshold('dest-level-threshold', 'dest-level');
  const form = $('dest-form');
  form.addEventListener('submit', save);
  form.addEventListener('input', () => { dropAsked = false; showFormState(); });
  form.addEventListener('change', showFormState);
  form.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.matches('input[type="checkbox"], input[type="radio"]')) {
      event.preventDefault();
    }
  });
  $('dest-list').addEventListener('click', listClicked);
  $('dest-add').addEventListener('click', () => {
    if (isBusy()) return;
    clearMessages();
    if (mayDropForm()) {
      panelAt(null);
      openForm(null);
    }
  });
  $('all-toggle').addEventListener('click', toggleAll);
  // Destination 1 saved in its own form: the table, "Backup of" and the etag are read again.
  document.addEventListener('vexo-saved', (event) => {
    etag = null;
    loadDestinations();
    if (event.detail && event.detail.savedText) watchSave(1, 'settings', event.detail.savedText);
  });
  $('dest-close').addEventListener('click', () => {
    if (isBusy()) return;
    clearMessages();
    if (mayDropForm()) closeForm();
  });
  $('dest-cancel').addEventListener('click', () => { if (testAbort) testAbort.abort(); });
  $('dest-conflict-reload').addEventListener('click', async () => {
    if (isBusy() || !editing) return;
    if ($('dest-conflict').dataset.kind === 'removed') {
      closeForm();
      showMessage('The changes were dropped.', PART);
      return;
    }
    const id = editing.id;
    setBusy(true);
    try {
      if (!(await loadDestinations())) return;
      const now = (list || []).find((x) => x.id === id);
      if (!now) {
        showRemoved();
        return;
      }
      openForm(now);
      showMessage(`Loaded destination ${id} as the device has it now; the changes made here were dropped.`, PART);
    } finally {
      setBusy(false);
    }
    $('dest-save').focus();
  });
  $('dest-conflict-overwrite').addEventListener('click', () => {
    if (isBusy() || !editing) return;
    if ($('dest-conflict').dataset.kind === 'removed') {
      hideConflict();
      editing = { id: null, loaded: null };
      nameForm();
      const d = readDestForm();
      if (!d) return;
      $('dest-save').focus();
      saveNow(d);
      return;
    }
    // Marked stale by another tab's change, the form is saved as it stands now.
    const d = pending || readDestForm();
    if (!d) return;
    pending = d;
    $('dest-save').focus();
    saveNow(d);
  });
  onStatus(statusRead);
  window.addEventListener('beforeunload', (event) => {
    if (!destinationUnsaved()) return;
    event.preventDefault();
    event.returnValue = '';
  });
}
