// What a destination puts on the wire besides its records: the zone of its time stamps, the
// facility and the host name its records carry, whether they are numbered, how long they may
// be, which address they leave from, and over TLS which CA, client certificate and server
// names or fingerprints it takes. One table of the options, walked to build the fields
// of either form (destination 1's and the others'), to read them back, to judge them as the
// device does, to compare them and to say them in words. No state of its own.
import { isIpLiteral, serverProblem } from './rules.js';
import { overTls } from './words.js';

const LOCALS = [0, 1, 2, 3, 4, 5, 6, 7].map((n) => [`local${n}`, `local${n}`]);

// The largest record the device takes for each kind of transport, its header counted; without
// one, the forwarding service's own bound.
const RECORD_BYTES = { min: 480, udp: 65507, stream: 1048576, service: 8096 };
const bytes = (n) => n.toLocaleString('en-US');
const tlsAsked = (view, form) => overTls(form.transport);
const FINGERPRINT = /^(SHA256:)?([0-9A-F]{2}:){31}[0-9A-F]{2}$/i;
// A list's words as the device takes them.
const wordsOf = (text) => String(text || '').split(/[\s,]+/).filter(Boolean);

// Each option: its name in the web API, its label, what kind of control shows it (radio,
// select, checkbox, text, number, list: words apart by commas or blanks), its choices (the
// device's words and the page's) with the default first, its hint, when it is asked for
// (`when`: the options' view and the form's transport and format; always when absent), what
// is wrong with a value (`problem`: the same; the sentence, or ''), and `further`: only for
// destinations 2 to 8 (destination 1's CA and client certificate are the syslog client's and
// the device's, uploaded below the table).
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
  {
    key: 'tls_ca', label: 'CA that verifies the server', kind: 'select', further: true, when: tlsAsked,
    choices: [['default', 'The syslog client\'s, uploaded below the table'], ['own', 'Its own, uploaded here']],
    hint: 'Its own CA is uploaded with "Upload its files" below; uploading one chooses it.',
  },
  {
    key: 'tls_client_cert', label: 'Client certificate it presents', kind: 'select', further: true, when: tlsAsked,
    choices: [['device', 'The device\'s'], ['own', 'Its own, uploaded here']],
    hint: 'For a server that requires client certificates.',
  },
  {
    key: 'tls_peers', label: 'Names the server\'s certificate may carry', kind: 'list', when: tlsAsked,
    hint: 'Host names apart by commas, "*." allowed at the start (*.logs.example.net); at most 16. Empty: the server\'s name, or for an address the CA alone.',
    problem: (view) => {
      const names = wordsOf(view.tls_peers);
      if (names.length > 16) return 'Enter at most 16 names.';
      const wrong = names.find((n) => serverProblem(n.startsWith('*.') ? n.slice(2) : n) || isIpLiteral(n));
      return wrong ? `"${wrong}" is no host name.` : '';
    },
  },
  {
    key: 'tls_fingerprints', label: 'Pinned certificates, SHA-256', kind: 'list', when: tlsAsked,
    hint: 'Fingerprints SHA256:XX:…:XX apart by commas or lines; the server\'s certificate must be one of them, its chain still verified. Not beside names.',
    problem: (view) => {
      const prints = wordsOf(view.tls_fingerprints);
      if (prints.length > 16) return 'Enter at most 16 fingerprints.';
      if (prints.some((f) => !FINGERPRINT.test(f))) return 'A fingerprint is SHA256: and 32 bytes in hex, apart by colons.';
      return prints.length && wordsOf(view.tls_peers).length ? 'Pin certificates or name them, not both: the server is checked by one.' : '';
    },
  },
];

// The options of destination `prefix`'s form: destination 1's ('') has no CA or client
// certificate of its own.
const optionsOf = (prefix) => (prefix === '' ? WIRE_OPTIONS.filter((o) => !o.further) : WIRE_OPTIONS);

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
export function wireViewOf(d, prefix = 'dest-') {
  const view = {};
  optionsOf(prefix).forEach((o) => {
    const v = d ? d[o.key] : undefined;
    if (o.kind === 'checkbox') view[o.key] = String(v === true || v === 'true');
    else if (o.kind === 'list') view[o.key] = (Array.isArray(v) ? v : wordsOf(v)).join(', ');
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
  container.replaceChildren(...optionsOf(prefix).map((o) => {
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
  optionsOf(prefix).forEach((o) => {
    const id = `${prefix}${o.key}`;
    if (o.kind === 'radio') d[o.key] = document.querySelector(`input[name="${id}"]:checked`)?.value;
    else if (o.kind === 'checkbox') d[o.key] = document.getElementById(id).checked;
    else d[o.key] = document.getElementById(id).value.trim();
  });
  return wireViewOf(d, prefix);
}

// Shows the fields that are asked for with the others' values and the form's `transport` and
// `format` (the fixed name only for a fixed host name, the TLS options over TLS).
export function showWireFields(prefix, form) {
  const view = wireFormView(prefix);
  optionsOf(prefix).filter((o) => o.when).forEach((o) => {
    const field = document.getElementById(`${prefix}${o.key}-field`);
    field.hidden = !o.when(view, form);
  });
}

export function fillWire(prefix, d, form) {
  const view = wireViewOf(d, prefix);
  optionsOf(prefix).forEach((o) => {
    const id = `${prefix}${o.key}`;
    if (o.kind === 'radio') document.getElementById(`${id}-${view[o.key]}`).checked = true;
    else if (o.kind === 'checkbox') document.getElementById(id).checked = view[o.key] === 'true';
    // A fixed name that is not sent is still shown as stored.
    else if (o.key === 'host_text') document.getElementById(id).value = (d && d.host_text) || '';
    else document.getElementById(id).value = view[o.key];
  });
  showWireFields(prefix, form);
}

// The options' problems as [control id, sentence] pairs, judged as the device judges them
// with the form's `transport` and `format`.
export function wireProblems(prefix, form) {
  const view = wireFormView(prefix);
  return optionsOf(prefix).filter((o) => o.problem).map((o) => [`${prefix}${o.key}`, o.problem(view, form)])
    .filter(([, sentence]) => sentence);
}

// The options to store, as the web API takes them: a fixed name only with a fixed host name
// (otherwise the device keeps what it has, which it does not send).
export function wireParams(prefix) {
  const view = wireFormView(prefix);
  const params = {};
  optionsOf(prefix).forEach((o) => {
    if (o.key === 'host_text' && view.host_name !== 'fixed') return;
    if (o.kind === 'checkbox') params[o.key] = view[o.key] === 'true';
    else if (o.kind === 'list') params[o.key] = wordsOf(view[o.key]);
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
  if (o.kind === 'list') return view[key] || 'none';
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
  if (d && overTls(d.transport)) {
    if (view.tls_ca === 'own') said.push('its own CA');
    if (view.tls_client_cert === 'own') said.push('its own client certificate');
    if (view.tls_peers) said.push(`server names ${view.tls_peers}`);
    const pinned = wordsOf(view.tls_fingerprints).length;
    if (pinned) said.push(`${pinned} pinned ${pinned === 1 ? 'certificate' : 'certificates'}`);
  }
  return said.join(', ');
}

// The label of an option's field, for refusals and the list of what changed.
export const wireLabel = (key) => (OPTION[key] ? OPTION[key].label : '');
