// What the device can use as a server and a port, judged before anything is sent: the same
// rule as the forwarding service's (an IPv4 or IPv6 address, or an RFC 1123 host name whose
// last label is no number). tests/cases/server_and_port.json holds the cases both run.

const SERVER_SENTENCES = {
  empty: 'Enter the server\'s host name or IP address.',
  form: 'Enter a host name such as logs.example.com (letters a to z, digits, \'-\', \'_\' and \'.\') or an IP address, with no scheme, port, brackets or spaces.',
  numeric: 'This is no IP address, and a host name cannot end in a number.',
  length: 'A host name has at most 253 characters, and each part between dots 1 to 63.',
  hyphen: 'No part of a host name between dots may start or end with \'-\'.',
};
export const PORT_SENTENCE = 'Enter a port from 1 to 65535.';

const OCTET = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const IPV4 = new RegExp(`^${OCTET}(\\.${OCTET}){3}$`);

function isIpv4(text) {
  return IPV4.test(text);
}

// Eight groups of up to four hex digits, one "::" for a run of zero groups, and optionally
// an IPv4 address for the last two.
function isIpv6(text) {
  if (!/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(':')) return false;
  let head = text;
  let groups = 8;
  const lastColon = text.lastIndexOf(':');
  if (text.includes('.')) {
    if (!isIpv4(text.slice(lastColon + 1))) return false;
    head = text.slice(0, lastColon + 1);
    if (head.endsWith('::')) head = `${head}0`;
    else head = head.slice(0, -1);
    groups = 6;
  }
  const halves = head.split('::');
  if (halves.length > 2) return false;
  const parts = halves.map((h) => (h === '' ? [] : h.split(':')));
  if (parts.flat().some((g) => !/^[0-9A-Fa-f]{1,4}$/.test(g))) return false;
  const count = parts.flat().length;
  return halves.length === 2 ? count < groups : count === groups;
}

export function isIpLiteral(text) {
  return isIpv4(text) || isIpv6(text);
}

// Null when `server` is a name or an address the device can use, else the field's sentence.
export function serverProblem(server) {
  if (isIpLiteral(server)) return null;
  const name = server.endsWith('.') ? server.slice(0, -1) : server;
  if (name.length === 0) return server.length === 0 ? SERVER_SENTENCES.empty : SERVER_SENTENCES.length;
  if (name.length > 253) return SERVER_SENTENCES.length;
  // As the device reads it: byte by byte, each label judged at its end.
  const labels = name.split('.');
  for (let i = 0; i < labels.length; i += 1) {
    const label = labels[i];
    if (!/^[A-Za-z0-9_-]*$/.test(label)) return SERVER_SENTENCES.form;
    if (label.length === 0 || label.length > 63) return SERVER_SENTENCES.length;
    if (label.startsWith('-') || label.endsWith('-')) return SERVER_SENTENCES.hyphen;
    if (i === labels.length - 1 && /^(\d+|0[xX][0-9A-Fa-f]*)$/.test(label)) return SERVER_SENTENCES.numeric;
  }
  return null;
}

// The port as a number, or null when the text is no port from 1 to 65535.
export function portOf(text) {
  if (!/^\d{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}
