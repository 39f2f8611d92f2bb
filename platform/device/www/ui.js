// What every part of the page shares on screen: the message regions beside the buttons,
// the notes that mark a field, and the one "busy" state while a request runs.
import { REASONS } from './words.js';

const $ = (id) => document.getElementById(id);

// Request parameters whose refusal is shown at another control.
const FIELD_OF_PARAM = {
  server_type: 'server', protocol: 'transport', ssl: 'transport', upload_crt_tmp: 'ca-file', file: 'ca-file',
};

// Each part of the page reports beside its own buttons: [message, alert] region ids.
const REGIONS = {
  settings: ['message', 'alert'], destinations: ['dest-message', 'dest-alert'], certificates: ['ca-message', 'ca-alert'],
  all: ['all-message', 'all-alert'],
};

export function clearMessages() {
  Object.values(REGIONS).flat().forEach((id) => { $(id).textContent = ''; });
}

export function showMessage(text, part = 'settings') {
  clearMessages();
  $(REGIONS[part][0]).textContent = text;
}

export function showFailure(text, part = 'settings') {
  clearMessages();
  $(REGIONS[part][1]).textContent = text;
}

export function setFieldError(id, text) {
  const control = $(id);
  const note = $(`${id}-error`);
  if (!control || !note) return;
  note.textContent = text;
  // A live note stays in place (empty, it takes no room) so that its text is announced.
  if (!note.classList.contains('live')) note.hidden = !text;
  if (text) control.setAttribute('aria-invalid', 'true');
  else control.removeAttribute('aria-invalid');
}

export function clearFieldErrors(form) {
  form.querySelectorAll('[aria-invalid="true"]').forEach((el) => setFieldError(el.id, ''));
}

export function focusField(id) {
  const el = $(id);
  if (!el) return;
  const target = el.tagName === 'FIELDSET' ? el.querySelector('input') : el;
  if (target) target.focus();
}

// Marks the field a 120 names; true when there was one to mark.
export function markRefusedField(reply) {
  if (!reply || !reply.error || reply.error.code !== 120) return false;
  const data = reply.error.data || {};
  const id = FIELD_OF_PARAM[data.name] || data.name;
  if (!$(id) || !$(`${id}-error`)) return false;
  setFieldError(id, REASONS[data.reason] || `Refused (${data.reason}).`);
  focusField(id);
  return true;
}

// An edited field loses its mark.
export function clearErrorOnEdit(event) {
  const field = event.target.closest('fieldset.field') || event.target;
  if (field.id && field.getAttribute('aria-invalid') === 'true') setFieldError(field.id, '');
}

let busy = false;

export const isBusy = () => busy;

// While a request runs the buttons say they are unavailable but keep their place in the tab
// order, so that the one just used keeps the focus (a disabled button would drop it).
// A save has ended, whatever its outcome: nothing is busy, the form says what it holds
// (`showFormState`), and the control that was used keeps the focus, unless a marked field
// took it.
export function endSave(used, showFormState) {
  setBusy(false);
  showFormState();
  if (used && used.isConnected && !document.activeElement.matches('[aria-invalid="true"], [aria-invalid="true"] input')) {
    used.focus();
  }
}

export function setBusy(on) {
  busy = on;
  // The fixed buttons, and those of the destinations (some made with their list) marked data-waits.
  const buttons = ['save', 'test', 'upload', 'download', 'conflict-reload', 'conflict-overwrite'].map($);
  [...buttons, ...document.querySelectorAll('button[data-waits]')].forEach((button) => {
    if (on) button.setAttribute('aria-disabled', 'true');
    else button.removeAttribute('aria-disabled');
  });
}
