// What the page says: the labels of the device's applications and severities, and every
// reply code in words. One table each; the rest of the page reads them from here.

// The syslog severities the device forwards, in their order, with the page's labels.
export const SEVERITIES = [
  ['emerg', 'Emergency'],
  ['alert', 'Alert'],
  ['crit', 'Critical'],
  ['err', 'Error'],
  ['warning', 'Warning'],
  ['notice', 'Notice'],
  ['info', 'Informational'],
  ['debug', 'Debug'],
];
export const SEVERITY_WORDS = SEVERITIES.map(([word]) => word);

// The transports a destination can use, by their names in the web API: the page's label,
// whether its records go on a stream (TCP), whether that stream is TLS, whether the server
// acknowledges each record (RELP). One row each.
export const TRANSPORTS = {
  udp: { label: 'UDP', stream: false, tls: false, relp: false },
  tcp: { label: 'TCP', stream: true, tls: false, relp: false },
  tls: { label: 'TLS', stream: true, tls: true, relp: false },
  relp: { label: 'RELP', stream: true, tls: false, relp: true },
  'relp-tls': { label: 'RELP over TLS', stream: true, tls: true, relp: true },
};

// Whether records of `transport` go over TLS.
export const overTls = (transport) => Boolean(TRANSPORTS[transport] && TRANSPORTS[transport].tls);

// The record formats a destination can use, by their names in the web API, with the page's
// labels.
export const FORMATS = { bsd: { label: 'BSD (RFC 3164)' }, ietf: { label: 'IETF (RFC 5424)' } };

// The other words the device takes for a severity, in any case.
export const SEVERITY_ALIASES = { panic: 'emerg', error: 'err', warn: 'warning' };

// The names the device's applications are known by. Which applications there are comes from
// the device ("get" reports one key each); a key missing here is shown as it is.
export const APPLICATION_LABELS = {
  fabric: 'Fabric',
  gateway: 'Gateway',
  parcel: 'ParcelCourier',
  webdesk: 'WebDesk',
  lanshare: 'DeskShareService',
  diskwire: 'Diskwire',
  cardimport: 'CardImport',
  vault: 'Vault',
  offsite: 'OffsiteVault',
  rmc: 'RMC',
};

// What each of the module's codes means to the person at the page. For 5002 to 5004 the
// settings were saved; the page adds what the status report says of why and where records go.
export const MODULE_SENTENCES = {
  5001: 'The device could not read or save its settings, or could not install the certificate.',
  5002: 'The settings were saved, but forwarding did not start with them.',
  5003: 'The settings were saved, but forwarding could not be stopped.',
  5004: 'The settings were saved, but forwarding did not restart with them.',
  5005: 'The test record was not sent: the server was not found, refused the connection or did not take the record.',
  5006: 'TLS is chosen, but no CA certificate is installed. Upload the server\'s CA certificate first.',
  5007: 'This file is not a usable CA certificate (a PEM certificate is expected).',
  5009: 'The port must be a number from 1 to 65535.',
};

// The codes after which the new settings are stored even though the reply is a failure.
export const SAVED_CODES = [5002, 5003, 5004];

// The host's own faults; the host adds a fixed sentence of its own, shown beside this one.
export const HOST_SENTENCES = {
  100: 'The device failed while answering.',
  101: 'The device did not understand the request.',
  102: 'The device does not offer this function.',
  103: 'The request is too large (a certificate file may be at most 1 MiB).',
  104: 'The device refused the request\'s method.',
  105: 'The access token was not accepted.',
};

// Why the request check refused a parameter (code 120).
export const REASONS = {
  required: 'This is required.',
  type: 'This value has the wrong type.',
  condition: 'This value is not one the device accepts.',
  set: 'This value cannot be used.',
};

// The page's label of each request parameter, for a refusal that names one.
export const PARAM_LABELS = {
  enable: 'Forward logs to a remote server',
  server: 'Server',
  server_type: 'Server',
  port: 'Port',
  protocol: 'Transport',
  ssl: 'Transport',
  format: 'Message format',
  level_filter: 'Severities to forward',
  app_filter: 'Applications to forward',
  file: 'CA certificate of the server',
  upload_crt_tmp: 'CA certificate of the server',
};

// What to do about a test record that failed at `step` (the status report's words).
const STEP_ADVICE = [
  [/not trusted|unknown ca|issuer/i, 'Upload the server\'s CA certificate (the one that signed the server\'s certificate) below.'],
  [/name mismatch/i, 'The server\'s certificate names another host: enter the name its certificate carries as the server, or give the server a certificate for this name.'],
  [/CA (directory|file)/, 'Upload the server\'s CA certificate below.'],
  [/client certificate/i, 'The device\'s client certificate cannot be used; download the device\'s CA again to have it made anew.'],
  [/refused/i, 'Check that the server listens on this port and transport.'],
  [/lookup|not found|resolve/i, 'Check the server\'s name.'],
];

export function adviceFor(test) {
  const said = `${test.step || ''} ${test.reason || ''}`;
  const found = STEP_ADVICE.find(([pattern]) => pattern.test(said));
  return found ? found[1] : '';
}

// A platform reason without the device's file paths (they mean nothing at the page).
// A certificate's name in the OpenSSL form ("/CN=logs.example") is no path: it is kept.
export function withoutPaths(text) {
  return String(text || '').replace(/\s*(at |in )?\/(?![A-Za-z]+=)[^\s,;)]*/g, '').replace(/\(\s*:?\s*/g, '(')
    .replace(/\s+([,;:.)])/g, '$1').trim();
}

// The platform's reasons name the program behind the forwarding service; the page names the
// service, and counts what a connection took as passed on, not as delivered.
export function engineWords(text) {
  return String(text || '').replace(/\bdelivery figures\b/g, 'figures')
    .replace(/\bnothing delivered yet\b/g, 'nothing passed on yet')
    .replace(/\brsyslog's\b/g, 'the forwarding service\'s').replace(/\brsyslog\b/g, 'the forwarding service');
}

// The reply's failure in words.
export function failureText(reply) {
  const error = reply && reply.error ? reply.error : {};
  const code = error.code;
  if (code === 120) {
    const data = error.data || {};
    const label = PARAM_LABELS[data.name] || data.name;
    return `The device refused the value of "${label}": ${REASONS[data.reason] || data.reason}`;
  }
  if (MODULE_SENTENCES[code]) return MODULE_SENTENCES[code];
  if (HOST_SENTENCES[code]) {
    const said = typeof error.data === 'string' && error.data ? ` (the device said: ${error.data})` : '';
    return `${HOST_SENTENCES[code]}${said}`;
  }
  return `The device reported error ${code === undefined ? 'without a code' : code}.`;
}
