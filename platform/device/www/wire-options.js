// What a destination puts on the wire besides its records: the zone of its time stamps, the
// facility and the host name its records carry, whether they are numbered, how long they may
// be and which address they leave from. One table of the options, walked to build the fields
// of either form (destination 1's and the others'), to read them back, to judge them as the
// device does, to compare them and to say them in words. No state of its own.
import { isIpLiteral, serverProblem } from './rules.js';

const LOCALS = [0, 1, 2, 3, 4, 5, 6, 7].map((n) => [`local${n}`, `local${n}`]);

// The largest record the device takes for each kind of transport, its header counted; without
// one, the forwarding service's own bound.
const RECORD_BYTES = { min: 480, udp: 65507, stream: 1048576, service: 8096 };
const bytes = (n) => n.toLocaleString('en-US');

// Each option: its name in the web API, its label, what kind of control shows it (radio,
// select, checkbox, text, number), its choices (the device's words and the page's) with the
// default first, its hint, when it is asked for (`when`: the options' view; always when
// absent), and what is wrong with a value (`problem`: the view and the form's transport and
// format; the sentence, or '').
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
    key: 'host_text', label: 'Name to send', kind: 'text',
    hint: 'A host name such as nas-01.example.net, or an IP address.',
    when: (view) => view.host_name === 'fixed',
    problem: (view) => {
      if (view.host_name !== 'fixed') return '';
      if (!view.host_text) return 'Enter the host name to send.';
      const wrong = serverProblem(view.host_text);
      return wrong ? wrong.replace(/^Enter a host name/, 'Enter a name') : '';
    },
  },
  {
    key: 'sequence', label: 'Number each record', kind: 'checkbox',
    hint: 'Each record carries its number (sequenceId, RFC 5424) and the forwarding service\'s identity, so that the collector sees a gap or a restart. IETF format only.',
    problem: (view, form) => (view.sequence === 'true' && form.format !== 'ietf'
      ? 'Record numbers need the IETF format: a BSD record has no structured data.' : ''),
  },
  {
    key: 'max_record_bytes', label: 'Largest record, in bytes', kind: 'number',
    hint: `Longer records are cut at a character's end and counted. Empty: the service's bound, ${bytes(RECORD_BYTES.service)} bytes. At most ${bytes(RECORD_BYTES.udp)} over UDP, ${bytes(RECORD_BYTES.stream)} otherwise.`,
    problem: (view, form) => {
      if (view.max_record_bytes === '') return '';
      const most = form.transport === 'udp' ? RECORD_BYTES.udp : RECORD_BYTES.stream;
      const n = /^\d{1,8}$/.test(view.max_record_bytes) ? Number(view.max_record_bytes) : NaN;
      return n >= RECORD_BYTES.min && n <= most ? ''
        : `Enter a number from ${RECORD_BYTES.min} to ${bytes(most)} for ${form.transport === 'udp' ? 'UDP' : 'TCP and TLS'}, or leave it empty.`;
    },
  },
  {
    key: 'source_address', label: 'Source address', kind: 'text',
    hint: 'One of the device\'s IP addresses for its datagrams to leave from; UDP only. Empty: the system chooses.',
    problem: (view, form) => {
      if (view.source_address === '') return '';
      if (!isIpLiteral(view.source_address)) return 'Enter one of the device\'s IP addresses, or leave it empty.';
      return form.transport === 'udp' ? '' : 'A source address is for UDP only: the device binds no TCP or TLS connection to one.';
    },
  },
];

// What an option is when nothing is stored: its first choice, off, or empty.
const defaultOf = (o) => {
  if (o.kind === 'checkbox') return 'false';
  return o.choices ? o.choices[0][0] : '';
};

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
    const v = d ? d[o.key] : undefined;
    if (o.kind === 'checkbox') view[o.key] = String(v === true || v === 'true');
    else if (o.kind === 'number') view[o.key] = typeof v === 'number' || typeof v === 'string' ? String(v) : '';
    else if (typeof v !== 'string') view[o.key] = defaultOf(o);
    else view[o.key] = !o.choices || o.choices.some(([word]) => word === v) ? v : defaultOf(o);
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
    if (o.kind === 'checkbox') {
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.id = id;
      box.name = o.key;
      box.setAttribute('aria-describedby', `${id}-hint ${id}-error`);
      field.classList.add('switch');
      field.append(box, label, hint, error);
      return field;
    }
    let control;
    if (o.kind === 'select') {
      control = document.createElement('select');
      control.append(...o.choices.map(([word, text]) => new Option(text, word)));
    } else {
      control = document.createElement('input');
      control.type = 'text';
      control.autocomplete = 'off';
      control.spellcheck = false;
      if (o.kind === 'number') control.inputMode = 'numeric';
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
    if (o.kind === 'radio') d[o.key] = document.querySelector(`input[name="${id}"]:checked`)?.value;
    else if (o.kind === 'checkbox') d[o.key] = document.getElementById(id).checked;
    else d[o.key] = document.getElementById(id).value.trim();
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
    else if (o.kind === 'checkbox') document.getElementById(id).checked = view[o.key] === 'true';
    // A fixed name that is not sent is still shown as stored.
    else if (o.key === 'host_text') document.getElementById(id).value = (d && d.host_text) || '';
    else document.getElementById(id).value = view[o.key];
  });
  showWireFields(prefix);
}

// The options' problems as [control id, sentence] pairs, judged as the device judges them
// with the form's `transport` and `format`.
export function wireProblems(prefix, form) {
  const view = wireFormView(prefix);
  return WIRE_OPTIONS.filter((o) => o.problem).map((o) => [`${prefix}${o.key}`, o.problem(view, form)])
    .filter(([, sentence]) => sentence);
}

// The options to store, as the web API takes them: a fixed name only with a fixed host name
// (otherwise the device keeps what it has, which it does not send).
export function wireParams(prefix) {
  const view = wireFormView(prefix);
  const params = {};
  WIRE_OPTIONS.forEach((o) => {
    if (o.key === 'host_text' && view.host_name !== 'fixed') return;
    if (o.kind === 'checkbox') params[o.key] = view[o.key] === 'true';
    else if (o.kind === 'number') params[o.key] = view[o.key] === '' ? null : Number(view[o.key]);
    else params[o.key] = view[o.key];
  });
  return params;
}

// One option's value in the page's words.
export function wireWords(key, view) {
  const o = OPTION[key];
  if (o.kind === 'checkbox') return view[key] === 'true' ? 'on' : 'off';
  if (key === 'max_record_bytes') return view[key] ? `${bytes(Number(view[key]))} bytes` : `the service's bound, ${bytes(RECORD_BYTES.service)} bytes`;
  if (key === 'source_address') return view[key] || 'the system\'s choice';
  if (key === 'host_text') return view.host_text || 'none';
  const found = o.choices.find(([word]) => word === view[key]);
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
  if (view.sequence === 'true') said.push('numbered');
  if (view.max_record_bytes) said.push(`at most ${bytes(Number(view.max_record_bytes))} bytes a record`);
  if (view.source_address) said.push(`from ${view.source_address}`);
  return said.join(', ');
}

// The label of an option's field, for refusals and the list of what changed.
export const wireLabel = (key) => (OPTION[key] ? OPTION[key].label : '');
