// What a save became: its words follow the status until it says whether the destination
// forwards.
import { withoutPaths } from './words.js';
import { refreshStatus } from './status.js';
import { reasonOf, stateOf } from './destination-row.js';
import { STATE_WORDS } from './destination-words.js';
import { $, model } from './destination-model.js';

// A save's outcome follows the status: once the status says what became of the saved
// destination, "Saved" turns into whether it forwards, or into a warning with the reason.

const WATCH_MS = 60000;

// Status reads this soon after a save may still be of the instance before it.
const SETTLE_MS = 3000;

export function watchSave(id, part, savedText) {
  const report = model.states.get(id);
  const forwarded = report && report.delivery && typeof report.delivery.forwarded === 'number' ? report.delivery.forwarded : 0;
  model.watched = { id, part, savedText, forwarded, from: Date.now() + SETTLE_MS, until: Date.now() + WATCH_MS };
  [3000, 7000, 12000, 20000, 30000].forEach((ms) => setTimeout(refreshStatus, ms));
}

export function followSave() {
  if (!model.watched) return;
  const w = model.watched;
  const region = $(w.part === 'settings' ? 'message' : 'dest-message');
  const alert = $(w.part === 'settings' ? 'alert' : 'dest-alert');
  // Another outcome took the region meanwhile.
  if (!region.textContent.startsWith(w.savedText) && !alert.textContent.startsWith(w.savedText)) {
    model.watched = null;
    return;
  }
  const report = model.states.get(w.id);
  const state = stateOf(report);
  const d = (model.list || []).find((x) => x.id === w.id);
  if (!report || !d || Date.now() < w.from || report.target_matches === false) return;
  if (!d.enable || state === 'off') {
    model.watched = null;
    return;
  }
  // Forwarding is confirmed by records passed on and no failure since; a standby backup by its word.
  const passed = report.delivery && report.delivery.forwarded > w.forwarded && !report.last_failure;
  if ((state === 'forwarding' && passed) || state === 'standby' || state === 'taking over') {
    region.textContent = `${w.savedText} Destination ${w.id} is ${STATE_WORDS[state].toLowerCase()}.`;
    alert.textContent = '';
    model.watched = null;
    return;
  }
  if (state === 'waiting' || state === 'away') {
    const failure = report.last_failure && report.last_failure.reason ? `: ${withoutPaths(report.last_failure.reason)}` : '';
    alert.textContent = `${w.savedText} But destination ${w.id} does not forward: its server does not take records${failure}. Use "Send a test record" (Test in its row) to see why.`;
    region.textContent = '';
    return;
  }
  if (Date.now() > w.until && state === 'forwarding') {
    model.watched = null;
    return;
  }
  if (Date.now() > w.until) {
    alert.textContent = `${w.savedText} But the status does not say yet that destination ${w.id} forwards: ${reasonOf(report, d, model.list)} Use "Send a test record" (Test in its row) to see why.`;
    region.textContent = '';
    model.watched = null;
  }
}
