// A refusal in the page's words and its field marked, and the conflicts of the form: the
// destination changed or removed on the device since this page loaded it.
import { focusField, setFieldError } from './ui.js';
import { REASONS, failureText } from './words.js';
import {
  capital, changedFields, controlOf, fullStop, labelOf, nameOf, viewOf, words,
} from './destination-words.js';
import { $, baseline, model } from './destination-model.js';

// A refusal (120) in the page's words, naming the field by its label and the destination.
export function refusalText(reply, id) {
  const error = reply.error || {};
  const data = error.data;
  if (error.code !== 120 || !data || typeof data !== 'object') return failureText(reply);
  const whose = typeof data.destination === 'number' ? `destination ${data.destination}` : nameOf(id);
  const reason = REASONS[data.reason] ? REASONS[data.reason].toLowerCase() : fullStop(String(data.reason || 'refused'));
  // A refusal of the id is one of the destination itself, not of a field of the form.
  if (data.name === 'id') {
    if (/maximum/.test(String(data.reason))) return `All ${model.max} destinations are in use: remove one to add another.`;
    return `The device refused ${whose}: its id ${reason}`;
  }
  return `The device refused "${labelOf(data.name)}" of ${whose}: ${reason}`;
}


// Marks the field a refusal of the form's destination names; true when there was one.
export function markRefusal(reply, id) {
  const data = reply.error && reply.error.code === 120 ? reply.error.data || {} : null;
  if (!data) return false;
  if (typeof data.destination === 'number' && data.destination !== id) return false;
  const control = controlOf(data.name);
  if (!control) return false;
  setFieldError(control, REASONS[data.reason] || capital(fullStop(String(data.reason || 'refused'))));
  focusField(control);
  return true;
}

export function showChanged(now) {
  const mine = baseline();
  const there = viewOf(now);
  $('dest-conflict-text').textContent = `Not saved: destination ${model.editing.id} changed on the device since this page `
    + 'loaded it (in another tab or by another client). What changed there:';
  $('dest-conflict-changes').replaceChildren(...changedFields(mine, there).map(([key, , label]) => {
    const li = document.createElement('li');
    li.textContent = `${label}: ${words(key, mine)} before, ${words(key, there)} now.`;
    return li;
  }));
  $('dest-conflict-reload').textContent = `Load destination ${model.editing.id} as the device has it`;
  $('dest-conflict-overwrite').textContent = 'Save mine over them';
  $('dest-conflict').dataset.kind = 'changed';
  $('dest-conflict').hidden = false;
}

export function showRemoved() {
  $('dest-conflict-text').textContent = `Destination ${model.editing.id} is no longer on the device: it was removed (in `
    + 'another tab or by another client) since this page loaded it. Nothing of this form is saved unless you ask.';
  $('dest-conflict-changes').replaceChildren();
  $('dest-conflict-reload').textContent = 'Drop my changes';
  $('dest-conflict-overwrite').textContent = 'Save mine as a new destination';
  $('dest-conflict').dataset.kind = 'removed';
  $('dest-conflict').hidden = false;
}

export function hideConflict() {
  $('dest-conflict').hidden = true;
  model.pending = null;
}
