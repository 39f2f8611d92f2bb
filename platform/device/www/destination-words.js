// What the page makes of one destination, whatever the form or the list shows: what a new one
// starts with, its fields and their labels, the comparable shape of a stored destination, its
// target and its state in words. No state of its own, no element of the page.
import { TRANSPORTS, FORMATS, engineWords, withoutPaths } from './words.js';
import { severitiesOf, valueWords } from './settings.js';
import { describeTarget } from './status.js';
import {
  WIRE_KEYS, WIRE_OPTIONS, wireLabel, wireViewOf, wireWords,
} from './wire-options.js';

// What a new destination starts with: a fresh device's settings, switched on.
export const NEW_DESTINATION = {
  enable: true, server: '', port: 514, transport: 'udp', format: 'bsd', level_filter: '', app_filter: {},
  backup_of: null, time_zone: 'local', record_facility: 'kept', host_name: 'device', host_text: '', sequence: false,
  max_record_bytes: null, source_address: '',
};

// The form's fields: the request's name, the control that shows it, and its label.
export const FIELDS = [
  ['enable', 'dest-enable', 'Forward to this destination'],
  ['server', 'dest-server', 'Server'],
  ['port', 'dest-port', 'Port'],
  ['transport', 'dest-transport', 'Transport'],
  ['format', 'dest-format', 'Message format'],
  ['level_filter', 'dest-level_filter', 'Severities to forward'],
  ['app_filter', 'dest-app_filter', 'Applications to forward'],
  ['backup_of', 'dest-backup_of', 'Backup of'],
  ...WIRE_OPTIONS.map((o) => [o.key, `dest-${o.key}`, wireLabel(o.key)]),
];
export const LABELS = Object.fromEntries(FIELDS.map(([key, , label]) => [key, label]));
export const CONTROLS = Object.fromEntries(FIELDS.map(([key, id]) => [key, id]));

export const nameOf = (id) => (id ? `destination ${id}` : 'the new destination');
export const capital = (text) => `${text[0].toUpperCase()}${text.slice(1)}`;
export const fullStop = (text) => `${text}${/[.!?]$/.test(text) ? '' : '.'}`;

// A destination's target in the status's words: "logs.example port 514 (TCP, IETF)".
export function describeDestination(d) {
  const transport = TRANSPORTS[d.transport] || TRANSPORTS.udp;
  if (!d.server) return 'no server yet';
  return describeTarget({
    server: d.server, port: d.port, ssl: transport.tls, protocol: transport.stream ? 'tcp' : 'udp',
    format: d.format, transport: d.transport,
  });
}

// ---- one comparable shape of a stored destination and of the form -------------------

export function viewOf(d) {
  const apps = d.app_filter && typeof d.app_filter === 'object' ? d.app_filter : {};
  return {
    enable: Boolean(d.enable),
    server: d.server || '',
    port: d.port === undefined || d.port === null ? '' : String(d.port),
    transport: Object.hasOwn(TRANSPORTS, d.transport) ? d.transport : 'udp',
    format: Object.hasOwn(FORMATS, d.format) ? d.format : 'bsd',
    level_filter: severitiesOf(d.level_filter).join(','),
    app_filter: Object.keys(apps).filter((a) => apps[a] === true).sort().join(','),
    backup_of: d.backup_of ? String(d.backup_of) : '',
    ...wireViewOf(d),
  };
}

export const changedFields = (a, b) => FIELDS.filter(([key]) => a[key] !== b[key]);

export function words(key, view) {
  if (key === 'backup_of') return view.backup_of ? `destination ${view.backup_of}` : 'none';
  if (WIRE_KEYS.includes(key)) return wireWords(key, view);
  return valueWords(key, view);
}

// Each state in one word; the status report's reason says the rest (whose backup takes
// over, what waits and why). "away" is the page's own: a primary whose backup takes its records.
export const STATE_WORDS = {
  forwarding: 'Forwarding',
  waiting: 'Waiting',
  away: 'Backed up',
  standby: 'Standby',
  'taking over': 'Taking over',
  off: 'Off',
  unknown: 'Not known',
};

// A reason of the status report ("destination 2 takes the records") as one sentence.
export const sentence = (text) => (text ? capital(fullStop(engineWords(withoutPaths(text)))) : '');

// When the running instance does not forward to the destination as stored (a change that did
// not start), what the device stores and where its records really go, as the status's headline
// says it of destination 1.
export function runningWarning(report) {
  if (report.target_matches !== false) return '';
  const stored = describeTarget(report.target);
  const running = report.instance_target ? describeTarget(report.instance_target) : '';
  if (!running) return `These settings have not started: the device stores ${stored}, but nothing is forwarded there until forwarding restarts with them.`;
  if (!report.enable) return `Switched off on the device, but that did not start, so records still go to ${running}.`;
  return `These are not the stored settings: the device stores ${stored}, but that did not start, so records still go to ${running}.`;
}

// The page's label of a request's field ("app_filter.vault" is one of the applications).
export const labelOf = (name) => LABELS[String(name).split('.')[0]] || name;
export const controlOf = (name) => CONTROLS[String(name).split('.')[0]] || '';

