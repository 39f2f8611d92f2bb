// Saving, testing and removing a destination, each at its row, and the row's buttons. As with
// the settings form, a save or a removal is made only over what the page read, and nothing is
// called stored before the device's list shows it.
import {
  call, CONFIG_API, DESTINATIONS_API, STATUS_API,
} from './api.js';
import {
  clearMessages, endSave, focusField, isBusy, setBusy, setFieldError, showFailure, showMessage,
} from './ui.js';
import {
  MODULE_SENTENCES, SAVED_CODES, failureText, overTls, withoutPaths,
} from './words.js';
import { isIpLiteral } from './rules.js';
import { caMissing, failingStep, readStatusNow } from './test-record.js';
import { refreshStatus } from './status.js';
import { figure, records } from './destination-row.js';
import {
  capital, changedFields, describeDestination, fullStop, nameOf, viewOf,
} from './destination-words.js';
import { panelAt, readList, take } from './destination-table.js';
import {
  hideConflict, markRefusal, refusalText, showChanged, showRemoved,
} from './destination-conflicts.js';
import {
  destinationUnsaved, fill, mayDropForm, openForm, readDestForm, showFormState,
} from './destination-form.js';
import { watchSave } from './destination-follow.js';
import { readConfig } from './destination-config.js';
import { $, PART, baseline, model } from './destination-model.js';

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

// Shows that destination `d.id` changed (or went) on the device, with the form's edits waiting.
function showChangedOnDevice(d) {
  const now = (model.list || []).find((x) => x.id === d.id);
  clearMessages();
  if (!now) {
    showRemoved();
    return;
  }
  model.pending = d;
  showChanged(now);
}

// The save of stored destination `d` as one change of the configuration read just before, over
// its etag: its reply; false when the page showed a conflict instead; null when the device
// cannot take it so (the destinations' own "set" is made then).
async function applyOverRead(d) {
  const doc = await readConfig();
  if (!doc) return null;
  take({ destinations: doc.destinations, max: model.max });
  const now = model.list.find((x) => x.id === d.id);
  if (!now || (!model.pending && changedFields(viewOf(now), baseline()).length)) {
    showChangedOnDevice(d);
    return false;
  }
  hideConflict();
  const reply = await call(CONFIG_API, 'apply', { state: 'merged', if_match: doc.etag, destinations: [d] });
  if (reply.error && reply.error.code === 5010) {
    const fresh = await readConfig();
    if (fresh) take({ destinations: fresh.destinations, max: model.max });
    showChangedOnDevice(d);
    return false;
  }
  return reply;
}

export async function saveNow(d) {
  const used = document.activeElement;
  const known = new Set((model.list || []).map((x) => x.id));
  setBusy(true);
  showMessage('Saving…', PART);
  try {
    // A stored destination changes only over the configuration as read with its etag: a
    // change that came between the read and the save is refused by the device (5010).
    let reply = d.id && model.configOffered ? await applyOverRead(d) : undefined;
    if (reply === false) return;
    if (!reply && !model.pending && d.id) {
      const fresh = await readList();
      if (fresh === null) throw new Error('This device no longer offers further destinations; nothing was saved.');
      take(fresh);
      const now = model.list.find((x) => x.id === d.id);
      if (!now) {
        clearMessages();
        showRemoved();
        return;
      }
      if (changedFields(viewOf(now), baseline()).length) {
        clearMessages();
        model.pending = d;
        showChanged(now);
        return;
      }
    }
    hideConflict();
    if (!reply) reply = await call(DESTINATIONS_API, 'set', { destination: d });
    const code = reply.error ? reply.error.code : undefined;
    if (reply.success || SAVED_CODES.includes(code)) {
      const fresh = await readList();
      if (fresh !== null) take(fresh);
      const made = (model.list || []).map((x) => x.id).filter((x) => !known.has(x));
      const id = (reply.success && reply.data && reply.data.id) || d.id || made[0];
      const stored = (model.list || []).find((x) => x.id === id);
      if (!stored) {
        showFailure(`The device answered that ${nameOf(id)} was saved, but its list does not show it.`, PART);
        return;
      }
      model.editing = { id, loaded: stored };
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
      if (model.list) model.list = model.list.filter((x) => x.id !== d.id);
      showRemoved();
      return;
    }
    markRefusal(reply, d.id);
    showFailure(`Not saved. ${refusalText(reply, d.id)}`, PART);
  } catch (err) {
    showFailure(err.message, PART);
  } finally {
    model.etag = null;
    endSave(used, showFormState);
    refreshStatus();
  }
}

export function save(event) {
  event.preventDefault();
  if (isBusy() || !model.editing) return;
  clearMessages();
  hideConflict();
  const d = readDestForm();
  if (d) saveNow(d);
}

// The files a stored destination takes of its own over TLS ("upload_tls"), by the name the
// device gives them, with their control and their words.
const TLS_FILES = {
  ca: ['dest-tls-ca', 'its own CA certificate'],
  client_cert: ['dest-tls-cert', 'its client certificate'],
  client_key: ['dest-tls-key', 'the client certificate\'s key'],
};

// Uploads the chosen files of the form's stored destination; stored, the device chooses them
// for it, and the form's choices show that (its other edits stay).
export async function uploadTls() {
  if (isBusy() || !model.editing || !model.editing.id) return;
  const { id } = model.editing;
  clearMessages();
  Object.values(TLS_FILES).forEach(([control]) => setFieldError(control, ''));
  const picked = Object.fromEntries(Object.entries(TLS_FILES).map(([name, [control]]) => [name, $(control).files[0] || null]));
  const refuse = (control, text) => {
    setFieldError(control, text);
    focusField(control);
    showFailure(`Nothing was uploaded to destination ${id}.`, PART);
  };
  if (!picked.ca && !picked.client_cert && !picked.client_key) {
    refuse('dest-tls-ca', 'Choose its own CA certificate, or a client certificate and its key.');
    return;
  }
  if (Boolean(picked.client_cert) !== Boolean(picked.client_key)) {
    refuse(picked.client_cert ? 'dest-tls-key' : 'dest-tls-cert', 'A client certificate goes with its key: choose both.');
    return;
  }
  const params = { id };
  for (const [name, file] of Object.entries(picked)) if (file) params[name] = await file.text();
  const used = document.activeElement;
  setBusy(true);
  showMessage('Uploading…', PART);
  try {
    const reply = await call(DESTINATIONS_API, 'upload_tls', params);
    const code = reply.error ? reply.error.code : undefined;
    if (!reply.success && !SAVED_CODES.includes(code)) {
      const data = code === 120 && reply.error.data ? reply.error.data : {};
      const file = TLS_FILES[data.name];
      if (file) {
        setFieldError(file[0], capital(fullStop(String(data.reason || 'refused'))));
        focusField(file[0]);
        showFailure(`Not uploaded. The device refused ${file[1]} for destination ${id}: ${fullStop(String(data.reason || 'refused'))}`, PART);
      } else {
        showFailure(`Not uploaded. ${refusalText(reply, id)}`, PART);
      }
      return;
    }
    const fresh = await readList();
    if (fresh !== null) take(fresh);
    const now = (model.list || []).find((x) => x.id === id);
    if (now && model.editing && model.editing.id === id) {
      // What the device chose is what the form was loaded from now; the other edits stay.
      model.editing = { id, loaded: now };
      ['tls_ca', 'tls_client_cert'].forEach((key) => { if (typeof now[key] === 'string') $(`dest-${key}`).value = now[key]; });
    }
    Object.values(TLS_FILES).forEach(([control]) => { $(control).value = ''; });
    const took = [picked.ca ? 'verifies its server with its own CA' : '',
      picked.client_cert ? 'presents its own client certificate' : ''].filter(Boolean).join(' and ');
    if (reply.success) showMessage(`Uploaded: destination ${id} ${took}.`, PART);
    else showFailure(await savedButNotApplied(code, id), PART);
  } catch (err) {
    showFailure(err.message, PART);
  } finally {
    model.etag = null;
    endSave(used, showFormState);
    refreshStatus();
  }
}

async function sendTest(d) {
  const target = `destination ${d.id} at ${describeDestination(d)}`;
  panelAt(d.id);
  // The device tests what it stores: the form's unsaved changes are not part of it.
  const unsavedHere = model.editing && model.editing.id === d.id && destinationUnsaved()
    ? ` The test used the stored settings of destination ${d.id}, not the unsaved changes in the form.` : '';
  setBusy(true);
  model.testAbort = new AbortController();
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
    if (overTls(d.transport) && (d.tls_ca || 'default') === 'default' && caMissing(status)) {
      showFailure(`Not sent. ${MODULE_SENTENCES[5006]}`, PART);
      return;
    }
    const reply = await call(DESTINATIONS_API, 'test', { id: d.id }, { signal: model.testAbort.signal });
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
    model.testAbort = null;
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
    const now = model.list.find((x) => x.id === d.id);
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
    // What waits for it now is dropped with it (the confirmation said so): the device counts
    // what it dropped; the count just before stands in for a device that does not say.
    const waitedBefore = await waitingNow(d.id);
    const reply = await call(DESTINATIONS_API, 'remove', { id: d.id, drop_waiting: true });
    if (!reply.success) {
      const data = reply.error && reply.error.code === 120 ? reply.error.data || {} : null;
      // "destination 3 is its backup": the device keeps it, and says why.
      showFailure(data && data.name === 'id' && data.reason
        ? `Not removed: the device keeps destination ${d.id}, because ${fullStop(String(data.reason))}`
        : `Not removed. ${refusalText(reply, d.id)}`, PART);
      focusAfter = $(`dest-remove-${d.id}`);
      return;
    }
    const waited = reply.data && Number.isInteger(reply.data.dropped) ? reply.data.dropped : waitedBefore;
    const after = await readList();
    if (after !== null) take(after);
    if ((model.list || []).some((x) => x.id === d.id)) {
      showFailure(`The device answered that destination ${d.id} was removed, but its list still shows it.`, PART);
      return;
    }
    if (model.editing && model.editing.id === d.id) {
      model.editing = null;
      hideConflict();
      $('dest-form').hidden = true;
    }
    showMessage(`Removed destination ${d.id}: nothing more is sent to ${describeDestination(d)}.${
      waited ? ` ${capital(records(waited))} that waited for it were dropped.` : ''}`, PART);
  } catch (err) {
    showFailure(err.message, PART);
  } finally {
    model.etag = null;
    setBusy(false);
    refreshStatus();
    const target = focusAfter || $('dest-list').querySelector('button') || (!$('dest-add').hidden && $('dest-add'));
    if (target) target.focus();
  }
}

// The list's buttons: Edit, Test, Remove and the removal's question, by the row they are in.
export function listClicked(event) {
  const b = event.target.closest('button');
  if (!b || isBusy()) return;
  const item = b.closest('tr.dest');
  const d = item && model.list && model.list.find((x) => x.id === Number(item.dataset.id));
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
    if (model.editing && model.editing.id === d.id && !$('dest-form').hidden) {
      $('dest-server').focus();
      return;
    }
    if (mayDropForm()) openForm(d);
  } else if (b.id === `dest-test-${d.id}`) {
    sendTest(d);
  } else if (b.id === `dest-remove-${d.id}`) {
    const report = model.states.get(d.id);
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
