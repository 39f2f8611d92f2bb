// What a destination puts on the wire besides its records: the zone of its time stamps, the
// facility and the host name its records carry. One table of the options, walked to build
// the fields of either form (destination 1's and the others'), to read them back, to compare
// them and to say them in words. No state of its own.
import { serverProblem } from './rules.js';

const LOCALS = [0, 1, 2, 3, 4, 5, 6, 7].map((n) => [`local${n}`, `local${n}`]);

// Each option: its name in the web API, its label, what kind of control shows it, its choices
// (the device's words and the page's) with the default first, its hint, and when it is asked
// for (`when`: the other options' view; always when absent).
export const WIRE_OPTIONS = [
  {
    key: 'time_zone', label: 'Time stamps', kind: 'radio',
    choices: [['local', 'The device\'s local time'], ['utc', 'UTC']],
    hint: 'BSD time stamps carry no zone: choose UTC for a collector that reads them as UTC. IETF time stamps carry their offset either way.',
  },
  {
    key: 'record_facility', label: 'Facility', kind: 'select',
    choices: [['kept', 'Each record\'s own'], ...LOCALS],
    hint: 'The facility the records carry; their severity stays their own.',
  },
  {
    key: 'host_name', label: 'Host name sent', kind: 'select',
    choices: [['device', 'The device\'s name, as always'], ['short', 'Its short name (the first label)'],
      ['fqdn', 'Its full name (FQDN), as the device\'s resolver gives it'], ['fixed', 'A name of your choice']],
    hint: 'The host name each record carries, by which the collector files it.',
  },
  {
    key: 'host_text', label: 'Name to send', kind: 'text', choices: [['', '']],
    hint: 'A host name such as nas-01.example.net, or an IP address.',
    when: (view) => view.host_name === 'fixed',
  },
];

// The host name choices as the table's line says them.
const HOST_NAME_SHORT = { short: 'the short name', fqdn: 'the full name, FQDN' };

export const WIRE_KEYS = WIRE_OPTIONS.map((o) => o.key);
const OPTION = Object.fromEntries(WIRE_OPTIONS.map((o) => [o.key, o]));

// The options of a stored destination (or of destination 1 as the device lists it), in one
// comparable shape: a value the page does not know, or none, is the default; a fixed name only
// counts while it is sent.
export function wireViewOf(d) {
  const view = {};
  WIRE_OPTIONS.forEach((o) => {
    const v = d && typeof d[o.key] === 'string' ? d[o.key] : o.choices[0][0];
    view[o.key] = o.kind === 'text' || o.choices.some(([word]) => word === v) ? v : o.choices[0][0];
  });
  if (view.host_name !== 'fixed') view.host_text = '';
  return view;
}

// The fields of the options in `container`, their ids `${prefix}KEY` (the control; a radio
// group's fieldset) with `${prefix}KEY-error` for a refusal.
export function buildWireFields(container, prefix) {
  container.replaceChildren(...WIRE_OPTIONS.map((o) => {
    const id = `${prefix}${o.key}`;
    const hint = document.createElement('p');
    hint.className = 'hint';
    hint.id = `${id}-hint`;
    hint.textContent = o.hint;
    const error = document.createElement('p');
    error.className = 'error';
    error.id = `${id}-error`;
    error.hidden = true;
    if (o.kind === 'radio') {
      const set = document.createElement('fieldset');
      set.className = 'field';
      set.id = id;
      set.setAttribute('aria-describedby', `${id}-hint ${id}-error`);
      const legend = document.createElement('legend');
      legend.textContent = o.label;
      const choices = document.createElement('div');
      choices.className = 'choices';
      choices.append(...o.choices.map(([word, label]) => {
        const span = document.createElement('span');
        const input = document.createElement('input');
        input.type = 'radio';
        input.name = id;
        input.id = `${id}-${word}`;
        input.value = word;
        const text = document.createElement('label');
        text.htmlFor = input.id;
        text.textContent = label;
        span.append(input, text);
        return span;
      }));
      set.append(legend, choices, hint, error);
      return set;
    }
    const field = document.createElement('div');
    field.className = 'field';
    field.id = `${id}-field`;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = o.label;
    let control;
    if (o.kind === 'select') {
      control = document.createElement('select');
      control.append(...o.choices.map(([word, text]) => new Option(text, word)));
    } else {
      control = document.createElement('input');
      control.type = 'text';
      control.autocomplete = 'off';
      control.spellcheck = false;
    }
    control.id = id;
    control.name = o.key;
    control.setAttribute('aria-describedby', `${id}-hint ${id}-error`);
    field.append(label, control, hint, error);
    return field;
  }));
}

// What the form's fields hold now, as `wireViewOf` shapes a stored destination.
export function wireFormView(prefix) {
  const d = {};
  WIRE_OPTIONS.forEach((o) => {
    const id = `${prefix}${o.key}`;
    d[o.key] = o.kind === 'radio'
      ? document.querySelector(`input[name="${id}"]:checked`)?.value
      : document.getElementById(id).value.trim();
  });
  return wireViewOf(d);
}

// Shows the fields that are asked for with the others' values (the fixed name only for a
// fixed host name).
export function showWireFields(prefix) {
  const view = wireFormView(prefix);
  WIRE_OPTIONS.filter((o) => o.when).forEach((o) => {
    const field = document.getElementById(`${prefix}${o.key}-field`);
    field.hidden = !o.when(view);
  });
}

export function fillWire(prefix, d) {
  const view = wireViewOf(d);
  WIRE_OPTIONS.forEach((o) => {
    const id = `${prefix}${o.key}`;
    if (o.kind === 'radio') document.getElementById(`${id}-${view[o.key]}`).checked = true;
    else document.getElementById(id).value = o.kind === 'text' ? (d && d[o.key]) || '' : view[o.key];
  });
  showWireFields(prefix);
}

// The options' problems as [control id, sentence] pairs, judged as the device judges them.
export function wireProblems(prefix) {
  const view = wireFormView(prefix);
  if (view.host_name !== 'fixed') return [];
  const wrong = serverProblem(view.host_text);
  if (!wrong) return [];
  return [[`${prefix}host_text`, view.host_text ? wrong.replace(/^Enter a host name/, 'Enter a name') : 'Enter the host name to send.']];
}

// The options to store, as the web API takes them: a fixed name only with a fixed host name
// (otherwise the device keeps what it has, which it does not send).
export function wireParams(prefix) {
  const view = wireFormView(prefix);
  const params = {};
  WIRE_KEYS.forEach((key) => { if (key !== 'host_text' || view.host_name === 'fixed') params[key] = view[key]; });
  return params;
}

// One option's value in the page's words.
export function wireWords(key, view) {
  if (key === 'host_text') return view.host_text || '(none)';
  const found = OPTION[key].choices.find(([word]) => word === view[key]);
  return found ? found[1] : view[key];
}

// What the records carry when it is not the default, in one line for the table, in lower case
// (it follows the transport; "" for the defaults, which is what the device has always sent).
export function wireSummary(d) {
  const view = wireViewOf(d);
  const said = [];
  if (view.time_zone === 'utc') said.push('time stamps in UTC');
  if (view.record_facility !== 'kept') said.push(`facility ${view.record_facility}`);
  if (view.host_name === 'fixed') said.push(`host name ${view.host_text}`);
  else if (view.host_name !== 'device') said.push(`host name: ${HOST_NAME_SHORT[view.host_name]}`);
  return said.join(', ');
}

// The label of an option's field, for refusals and the list of what changed.
export const wireLabel = (key) => (OPTION[key] ? OPTION[key].label : '');
