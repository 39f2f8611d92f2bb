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

// What each of the module's codes means to the person at the page.
export const MODULE_SENTENCES = {
  5001: 'The device could not read or save its settings, or could not install the certificate.',
  5002: 'The settings were saved, but forwarding could not be started. Check the server and port.',
  5003: 'The settings were saved, but forwarding could not be stopped.',
  5004: 'The settings were saved, but forwarding could not be restarted. Check the server and port.',
  5005: 'The test record was not sent: the server was not found, refused the connection or did not take the record.',
  5006: 'TLS is on, but no CA certificate is installed. Upload the server\'s CA certificate first.',
  5007: 'This file is not a usable CA certificate (a PEM certificate is expected).',
  5009: 'The port must be a number from 0 to 65535.',
};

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

// The reply's failure in words.
export function failureText(reply) {
  const error = reply && reply.error ? reply.error : {};
  const code = error.code;
  if (code === 120) {
    const data = error.data || {};
    return `The device refused the value of "${data.name}": ${REASONS[data.reason] || data.reason}`;
  }
  if (MODULE_SENTENCES[code]) return MODULE_SENTENCES[code];
  if (HOST_SENTENCES[code]) {
    const said = typeof error.data === 'string' && error.data ? ` (the device said: ${error.data})` : '';
    return `${HOST_SENTENCES[code]}${said}`;
  }
  return `The device reported error ${code === undefined ? 'without a code' : code}.`;
}
