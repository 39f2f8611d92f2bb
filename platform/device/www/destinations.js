// The table of every destination (1 to 8; destination 1's form is settings.js's, under its
// row): each one's target, transport, format, backup, state and figures, one form to add or
// edit one, a test and a removal by id, each at its row, and the switch of all forwarding. As
// with the settings form, a save or a removal is made only over what the page read (another
// tab's change is shown at once, never silently overwritten), and nothing is called stored
// before the device's list shows it.
//
// This file wires the parts: the table (destination-table.js), the form (destination-form.js),
// refusals and conflicts (destination-conflicts.js), saving, testing and removing
// (destination-actions.js), the etag and the switch of all forwarding (destination-config.js)
// and a save's words that follow the status (destination-follow.js), over the state they share
// (destination-model.js).
import { clearMessages, isBusy, setBusy, showFailure, showMessage } from './ui.js';
import { SEVERITIES } from './words.js';
import { choice, startThreshold } from './settings.js';
import { onStatus, when } from './status.js';
import { fillRow } from './destination-row.js';
import { notOffered, panelAt, readList, take } from './destination-table.js';
import { hideConflict, showRemoved } from './destination-conflicts.js';
import {
  closeForm, destinationUnsaved, mayDropForm, nameForm, openForm, readDestForm, showFormState, showOwnFiles,
} from './destination-form.js';
import { checkEtag, readEtag, toggleAll } from './destination-config.js';
import { followSave, watchSave } from './destination-follow.js';
import {
  listClicked, save, saveNow, uploadTls,
} from './destination-actions.js';
import { buildWireFields } from './wire-options.js';
import { $, PART, model } from './destination-model.js';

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
  model.states = new Map(status.destinations.map((s) => [s.id, s]));
  const own = status.certificates && Array.isArray(status.certificates.destinations) ? status.certificates.destinations : [];
  model.ownFiles = new Map(own.map((c) => [c.id, c]));
  showOwnFiles();
  const since = (status.delivery && status.delivery.since) || (status.instance && status.instance.since);
  // What the service cannot count is said where the figures are: a TCP or TLS connection that
  // breaks loses what its kernels held for the server, and no one knows how many.
  const streams = (model.list || []).some((d) => d.enable && ['tcp', 'tls'].includes(d.transport));
  $('dest-counted').textContent = `${since ? `Passed on, waiting and lost are counted since ${when(since)}, when forwarding last started.`
    : 'Passed on, waiting and lost are counted while forwarding runs.'}${streams
    ? ' Over TCP and TLS, what a connection held when it broke is lost uncounted: only RELP\'s server confirms what it took.' : ''}`;
  if (!model.list) return;
  const ids = (xs) => xs.map((x) => x.id).sort((a, b) => a - b).join(',');
  if (ids(status.destinations) !== ids(model.list) && !isBusy()) {
    loadDestinations();
    return;
  }
  model.list.forEach((d) => {
    const tr = $(`dest-row-${d.id}`);
    if (tr) fillRow(tr, d, model.states.get(d.id), model.list);
  });
  followSave();
  if (!isBusy()) checkEtag();
}


export function startDestinations() {
  $('dest-level-choices').replaceChildren(...SEVERITIES.map(([word, label]) => choice(`dest-level-${word}`, word, label)));
  startThreshold('dest-level-threshold', 'dest-level');
  buildWireFields($('dest-wire'), 'dest-');
  const form = $('dest-form');
  form.addEventListener('submit', save);
  form.addEventListener('input', () => { model.dropAsked = false; showFormState(); });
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
  $('dest-tls-upload').addEventListener('click', uploadTls);
  // Destination 1 saved in its own form: the table, "Backup of" and the etag are read again.
  document.addEventListener('vexo-saved', (event) => {
    model.etag = null;
    loadDestinations();
    if (event.detail && event.detail.savedText) watchSave(1, 'settings', event.detail.savedText);
  });
  $('dest-close').addEventListener('click', () => {
    if (isBusy()) return;
    clearMessages();
    if (mayDropForm()) closeForm();
  });
  $('dest-cancel').addEventListener('click', () => { if (model.testAbort) model.testAbort.abort(); });
  $('dest-conflict-reload').addEventListener('click', async () => {
    if (isBusy() || !model.editing) return;
    if ($('dest-conflict').dataset.kind === 'removed') {
      closeForm();
      showMessage('The changes were dropped.', PART);
      return;
    }
    const id = model.editing.id;
    setBusy(true);
    try {
      if (!(await loadDestinations())) return;
      const now = (model.list || []).find((x) => x.id === id);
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
    if (isBusy() || !model.editing) return;
    if ($('dest-conflict').dataset.kind === 'removed') {
      hideConflict();
      model.editing = { id: null, loaded: null };
      nameForm();
      const d = readDestForm();
      if (!d) return;
      $('dest-save').focus();
      saveNow(d);
      return;
    }
    // Marked stale by another tab's change, the form is saved as it stands now.
    const d = model.pending || readDestForm();
    if (!d) return;
    model.pending = d;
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
