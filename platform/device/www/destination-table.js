// The table of destinations: one row each, in id order, updated in place (each row made and
// filled by destination-row.js), destination 1's settings form and the panel of the row acted
// on under their rows, and the state of the switch of all forwarding.
import { call, DESTINATIONS_API } from './api.js';
import { isBusy, setBusy } from './ui.js';
import { failureText } from './words.js';
import { COLUMNS, fillRow, row } from './destination-row.js';
import { showRemoved } from './destination-conflicts.js';
import { $, model } from './destination-model.js';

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


// Puts the panel (form, progress, outcome) under the row of destination `id`.
export function panelAt(id) {
  model.panelAfter = id;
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
  let anchor = model.panelAfter !== null ? $(`dest-row-${model.panelAfter}`) : null;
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
  const others = model.list.filter((d) => d.id !== 1);
  const full = model.list.length >= model.max;
  let summary = others.length === 0 ? `Destination 1 only; up to ${model.max} destinations.`
    : `${model.list.length} of ${model.max} destinations.`;
  if (full) summary += ` All ${model.max} are in use: remove one to add another.`;
  $('dest-summary').textContent = summary;
  $('dest-add').hidden = full;
  const body = $('dest-list');
  const ids = new Set(model.list.map((d) => d.id));
  body.querySelectorAll('tr.dest').forEach((tr) => { if (!ids.has(Number(tr.dataset.id))) tr.remove(); });
  let previous = null;
  model.list.forEach((d) => {
    let tr = $(`dest-row-${d.id}`);
    if (tr) fillRow(tr, d, model.states.get(d.id), model.list);
    else tr = row(d, model.states.get(d.id), model.list);
    let at = previous;
    // In id order, each after the one before it and the wide rows that belong to that one.
    const belongs = (next) => next && (next.id === 'settings-row'
      || (next.id === 'dest-panel-row' && at && model.panelAfter === Number(previous.dataset.id)));
    while (at && belongs(at.nextElementSibling)) at = at.nextElementSibling;
    if (at ? at.nextElementSibling !== tr : body.firstElementChild !== tr) {
      if (at) at.after(tr);
      else body.prepend(tr);
    }
    previous = tr;
  });
  if (model.panelAfter !== null && !ids.has(model.panelAfter)) model.panelAfter = null;
  placeWideRows();
  // Buttons drawn while a request runs wait like the others.
  if (isBusy()) setBusy(true);
  showAllSwitch();
  // What the form shows may be gone from the device meanwhile: it says so at once.
  if (model.editing && model.editing.id && !model.list.some((d) => d.id === model.editing.id) && !model.pending) showRemoved();
}

export function take(data) {
  model.list = [...data.destinations].sort((a, b) => a.id - b.id);
  model.max = typeof data.max === 'number' ? data.max : 8;
  renderList();
}

// The device's list, or null when this device offers no further destinations.
export async function readList() {
  const reply = await call(DESTINATIONS_API, 'list', {});
  if (reply.success && reply.data && Array.isArray(reply.data.destinations)) return reply.data;
  if (reply.error && reply.error.code === 102) return null;
  throw new Error(`The destinations could not be read. ${failureText(reply)}`);
}

export function notOffered() {
  model.list = null;
  $('dest-summary').textContent = 'This device offers no further destinations: records go to destination 1 only.';
  $('dest-add').hidden = true;
  $('all-toggle').hidden = true;
}

// Forwarding as a whole: on while any destination is switched on.
function showAllSwitch() {
  if (!model.list) return;
  const on = model.list.filter((d) => d.enable).map((d) => d.id);
  $('all-state').textContent = on.length
    ? `Forwarding is on for ${on.length === 1 ? 'destination' : 'destinations'} ${on.join(', ')}.`
    : 'Forwarding is off for every destination.';
  $('all-toggle').textContent = on.length ? 'Stop all forwarding' : 'Start all forwarding';
  $('all-toggle').dataset.on = on.length ? 'true' : 'false';
}
