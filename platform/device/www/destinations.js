// The further destinations (2 to 8) beside the settings above, which are destination 1: their
// list with each one's target, transport, format, backup and state, one form to add or edit
// one, and a test and a removal by id. As with the settings form, a save or a removal is made
// only over what the page read (another tab's change is shown, never silently overwritten),
// and nothing is called stored before the device's list shows it.
import { call, DESTINATIONS_API, STATUS_API } from './api.js';
import {
  clearFieldErrors, clearMessages, endSave, focusField, isBusy, setBusy, setFieldError, showFailure, showMessage, } from './ui.js';
import {
  APPLICATION_LABELS, MODULE_SENTENCES, REASONS, SAVED_CODES, SEVERITIES, SEVERITY_WORDS, failureText, withoutPaths, } from './words.js';
import { PORT_SENTENCE, isIpLiteral, portOf, serverProblem } from './rules.js';
import { failingStep, readLastTest } from './test-record.js';
import { choice } from './settings.js';
import { onStatus, refreshStatus, when } from './status.js';
import {
  NEW_DESTINATION, capital, changedFields, controlOf, describeDestination, fullStop, labelOf, nameOf, viewOf, words,
} from './destination-words.js';
import { row, showState } from './destination-row.js';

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

// ---- the list ------------------------------------------------------------------------


function renderList() {
  const others = list.filter((d) => d.id !== 1);
  const full = list.length >= max;
  let summary = others.length === 0 ? 'None yet: records go to destination 1 only.'
    : `${list.length} of ${max} destinations, destination 1 included.`;
  if (full) summary += ` All ${max} are in use: remove one to add another.`;
  $('dest-summary').textContent = summary;
  $('dest-add').hidden = full;
  // A list read again (another tab added or removed one) keeps the focus on the same button.
  const focused = document.activeElement && $('dest-list').contains(document.activeElement) ? document.activeElement.id : '';
  $('dest-list').replaceChildren(...others.map((d) => row(d, states.get(d.id))));
  if (focused && $(focused)) $(focused).focus();
  // Buttons drawn while a request runs wait like the others.
  if (isBusy()) setBusy(true);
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
  $('dest-summary').textContent = 'This device offers no further destinations: records go to the server above only.';
  $('dest-add').hidden = true;
  $('dest-list').replaceChildren();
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
  return data !== null;
}

// A status report: each destination's state in its row. A report that names other
// destinations than the list (another tab or client added or removed one) reads the list again.
function statusRead(status) {
  if (!Array.isArray(status.destinations)) return;
  states = new Map(status.destinations.map((s) => [s.id, s]));
  if (!list) return;
  const ids = (xs) => xs.map((x) => x.id).sort((a, b) => a - b).join(',');
  if (ids(status.destinations) !== ids(list) && !isBusy()) {
    loadDestinations();
    return;
  }
  list.filter((d) => d.id !== 1).forEach((d) => {
    const item = $(`dest-row-${d.id}`);
    if (item) showState(item, states.get(d.id));
  });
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
    `Destination ${d.id}${d.id === 1 ? ' (the settings above)' : ''}: ${describeDestination(d)}`, String(d.id),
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
      fill(stored);
      if (reply.success) {
        const backup = stored.backup_of ? `, backup of destination ${stored.backup_of}` : '';
        showMessage(`Saved: destination ${id} is ${describeDestination(stored)}${backup}${stored.enable ? '' : ', switched off'}.`, PART);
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
  const target = `destination ${d.id} (${describeDestination(d)})`;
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
    const before = await readLastTest();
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
      showFailure(`${capital(target)}: ${failureText(reply)}${step}${unsavedHere}`, PART);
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
    showMessage(`Removed destination ${d.id}: nothing more is sent to ${describeDestination(d)}.`, PART);
  } catch (err) {
    showFailure(err.message, PART);
  } finally {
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
  const item = b.closest('li.dest');
  const d = item && list && list.find((x) => x.id === Number(item.dataset.id));
  if (!d) return;
  clearMessages();
  const confirmBox = $(`dest-confirm-${d.id}`);
  if (b.id === `dest-edit-${d.id}`) {
    if (editing && editing.id === d.id && !$('dest-form').hidden) {
      $('dest-server').focus();
      return;
    }
    if (mayDropForm()) openForm(d);
  } else if (b.id === `dest-test-${d.id}`) {
    sendTest(d);
  } else if (b.id === `dest-remove-${d.id}`) {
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
    if (mayDropForm()) openForm(null);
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
    if (!pending) return;
    const d = pending;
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
