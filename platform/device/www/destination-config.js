// The device's whole configuration: its etag, checked on every status read so that another
// tab's change shows at once, and the switch of all forwarding ("apply" over the etag read).
import { call, CONFIG_API } from './api.js';
import { isBusy, setBusy, showFailure, showMessage } from './ui.js';
import { SAVED_CODES, withoutPaths } from './words.js';
import { refreshStatus } from './status.js';
import { changedFields, fullStop, viewOf } from './destination-words.js';
import { readList, take } from './destination-table.js';
import { refusalText, showChanged } from './destination-conflicts.js';
import { destinationUnsaved, fill } from './destination-form.js';
import { $, PART, baseline, model } from './destination-model.js';

// The whole configuration with its etag, or null (a device without the method, a failure).
export async function readConfig() {
  const reply = await call(CONFIG_API, 'get', {});
  if (reply.success && reply.data) return reply.data;
  if (reply.error && reply.error.code === 102) model.configOffered = false;
  return null;
}

export async function readEtag() {
  if (!model.configOffered) return;
  try {
    const doc = await readConfig();
    model.etag = doc ? doc.etag : null;
  } catch {
    model.etag = null;
  }
}

// A change another tab or client made: the table, destination 1's form and the open form
// show it at once (a form with unsaved changes is marked as no longer what the device has).
export async function checkEtag() {
  if (!model.configOffered || model.etag === null) {
    if (model.etag === null) readEtag();
    return;
  }
  let doc;
  try {
    doc = await readConfig();
  } catch {
    return;
  }
  if (!doc || doc.etag === model.etag || isBusy()) return;
  model.etag = doc.etag;
  take({ destinations: doc.destinations, max: model.max });
  document.dispatchEvent(new CustomEvent('vexo-changed-elsewhere'));
  if (!model.editing || !model.editing.id || model.pending) return;
  const now = model.list.find((x) => x.id === model.editing.id);
  if (!now) return;
  if (changedFields(viewOf(now), baseline()).length === 0) return;
  if (destinationUnsaved()) {
    showChanged(now);
  } else {
    model.editing = { id: now.id, loaded: now };
    fill(now);
    showMessage(`Destination ${now.id} was changed in another tab or by another client; the form shows it as the device has it now.`, PART);
  }
}

// Every destination switched off, or every one with a server switched on, in one change of
// the whole configuration (made only over what this page read).
export async function toggleAll() {
  if (isBusy() || !model.list) return;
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
    model.etag = reply.success && reply.data ? reply.data.etag : null;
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

