// The form of one destination (2 to 8, or a new one): filled from a stored one, read back for
// "set" with every field judged, its unsaved mark, its applications and backup choices.
import {
  clearFieldErrors, focusField, setFieldError, showFailure,
} from './ui.js';
import { APPLICATION_LABELS, SEVERITY_WORDS, overTls } from './words.js';
import { PORT_SENTENCE, portOf, serverProblem } from './rules.js';
import { choice, syncThreshold } from './settings.js';
import { when } from './status.js';
import {
  NEW_DESTINATION, changedFields, describeDestination, nameOf, viewOf,
} from './destination-words.js';
import {
  fillWire, showWireFields, wireFormView, wireParams, wireProblems,
} from './wire-options.js';
import { hideConflict } from './destination-conflicts.js';
import { $, PART, baseline, model } from './destination-model.js';

function formView() {
  return {
    enable: $('dest-enable').checked,
    server: $('dest-server').value.trim(),
    port: $('dest-port').value.trim(),
    transport: document.querySelector('input[name="dest-transport"]:checked')?.value || 'udp',
    format: document.querySelector('input[name="dest-format"]:checked')?.value || 'bsd',
    level_filter: SEVERITY_WORDS.filter((s) => $(`dest-level-${s}`).checked).join(','),
    app_filter: model.applications.filter((a) => $(`dest-app-${a}`).checked).sort().join(','),
    backup_of: $('dest-backup_of').value,
    ...wireFormView('dest-'),
  };
}

function buildApplications(reported) {
  const known = Object.keys(APPLICATION_LABELS);
  const keys = [...known.filter((k) => reported.includes(k)), ...reported.filter((k) => !known.includes(k))];
  if (keys.length === model.applications.length && keys.every((k, i) => k === model.applications[i])) return;
  model.applications = keys;
  $('dest-app-choices').replaceChildren(...keys.map((key) => choice(`dest-app-${key}`, key, APPLICATION_LABELS[key] || key)));
}

// The destinations this one may back up: every other one on the list.
function buildBackupChoices(id, chosen) {
  const none = new Option('None: it takes its records as they come', '');
  const others = (model.list || []).filter((d) => d.id !== id).map((d) => new Option(
    `Destination ${d.id}: ${describeDestination(d)}`, String(d.id),
  ));
  // A stored backup of a destination that is gone is shown as it is stored.
  if (chosen && !others.some((o) => o.value === chosen)) {
    others.push(new Option(`Destination ${chosen} (not on the device's list)`, chosen));
  }
  $('dest-backup_of').replaceChildren(none, ...others);
}

// The form's heading and Save button name the destination it shows.
export function nameForm() {
  $('dest-form-heading').textContent = model.editing.id ? `Destination ${model.editing.id}` : 'New destination';
  $('dest-save').textContent = model.editing.id ? `Save destination ${model.editing.id}` : 'Add this destination';
}

export function fill(d) {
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
  const first = (model.list || []).find((x) => x.id === 1);
  const keys = Object.keys((first && first.app_filter) || d.app_filter || {});
  buildApplications([...new Set([...keys, ...Object.keys(d.app_filter || {})])]);
  const apps = d.app_filter || {};
  model.applications.forEach((a) => { $(`dest-app-${a}`).checked = apps[a] === true; });
  buildBackupChoices(model.editing.id, view.backup_of);
  $('dest-backup_of').value = view.backup_of;
  fillWire('dest-', d, { transport: view.transport, format: view.format });
  model.dropAsked = false;
  showFormState();
}

export function destinationUnsaved() {
  return model.editing !== null && changedFields(formView(), baseline()).length > 0;
}

// The form's destination's own TLS files as the status describes them.
export function showOwnFiles() {
  const files = model.editing && model.editing.id ? model.ownFiles.get(model.editing.id) : null;
  const said = (c, what) => (c && c.installed !== false && c.subject
    ? `${what}: ${c.subject}${c.not_after ? `, valid until ${when(c.not_after)}` : ''}.` : '');
  const text = [said(files && files.ca, 'Its own CA'), said(files && files.client_cert, 'Its own client certificate')]
    .filter(Boolean).join(' ');
  $('dest-tls-installed').textContent = text || 'Uploaded here: none yet.';
}

export function showFormState() {
  if (!model.editing) return;
  $('dest-unsaved').hidden = !destinationUnsaved();
  syncThreshold('dest-level-threshold', 'dest-level');
  const view = formView();
  showWireFields('dest-', { transport: view.transport, format: view.format });
  // A stored destination's own files are uploaded here, over TLS.
  $('dest-tls-files').hidden = !overTls(view.transport) || !model.editing.id;
  $('dest-tls-upload').textContent = `Upload its files to destination ${model.editing.id}`;
  showOwnFiles();
  const tls = overTls(view.transport);
  $('dest-port-hint').textContent = tls ? '1 to 65535; syslog over TLS uses 6514.' : '1 to 65535; syslog uses 514.';
  $('dest-port').placeholder = tls ? '6514' : '514';
}

export function openForm(d) {
  model.editing = { id: d ? d.id : null, loaded: d };
  hideConflict();
  clearFieldErrors($('dest-form'));
  fill(d || NEW_DESTINATION);
  $('dest-form').hidden = false;
  $('dest-server').focus();
}

export function closeForm() {
  const id = model.editing && model.editing.id;
  model.editing = null;
  hideConflict();
  $('dest-form').hidden = true;
  const back = (id && $(`dest-edit-${id}`)) || $('dest-add');
  if (back && !back.hidden) back.focus();
}

// True when the form may show something else: nothing unsaved, or a second ask.
export function mayDropForm() {
  if (!destinationUnsaved() || model.dropAsked) return true;
  model.dropAsked = true;
  showFailure(`The changes to ${nameOf(model.editing.id)} are not saved. Save them, or ask again to drop them.`, PART);
  return false;
}

// The form's destination for "set", or null after marking what is wrong. The device stores
// every field of a destination, switched on or off, so every field is judged.
export function readDestForm() {
  clearFieldErrors($('dest-form'));
  const view = formView();
  const problems = [];
  const serverWrong = serverProblem(view.server);
  if (serverWrong) problems.push(['dest-server', serverWrong]);
  const port = portOf(view.port);
  if (port === null) problems.push(['dest-port', PORT_SENTENCE]);
  if (!view.level_filter) problems.push(['dest-level_filter', 'Check at least one severity.']);
  problems.push(...wireProblems('dest-', { transport: view.transport, format: view.format }));
  if (problems.length) {
    problems.forEach(([id, text]) => setFieldError(id, text));
    focusField(problems[0][0]);
    showFailure(`Some values of ${nameOf(model.editing.id)} need attention; nothing was sent.`, PART);
    return null;
  }
  const appFilter = {};
  model.applications.forEach((a) => { appFilter[a] = $(`dest-app-${a}`).checked; });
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
    ...wireParams('dest-'),
  };
  return model.editing.id ? { id: model.editing.id, ...d } : d;
}
