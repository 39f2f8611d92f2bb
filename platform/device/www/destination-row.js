// One row of the table of destinations: the destination's target, backup, state with its
// reason, what it passed on, what waits, what was lost, its last failure, and its buttons,
// from its part of the status report. Elements only: what to do on a click is the table's.
import { TRANSPORTS, engineWords, withoutPaths } from './words.js';
import { when } from './status.js';
import { STATE_WORDS, capital, runningWarning, sentence } from './destination-words.js';
import { wireSummary } from './wire-options.js';

// The state of a destination as the page names it: a primary whose server is away while its
// backup takes the records is "backed up", not waiting (nothing waits for it).
export function stateOf(report) {
  if (!report) return 'unknown';
  const waitingFigure = report.delivery && typeof report.delivery.waiting === 'number' ? report.delivery.waiting : null;
  if (report.state === 'waiting' && /its backup takes them/.test(report.reason || '') && !waitingFigure) return 'away';
  return report.state || 'unknown';
}

// The reason beside the state word, in the page's words.
export function reasonOf(report, d, list) {
  if (!report) return 'The status has not been read yet.';
  let reason = report.reason || '';
  if (reason === 'switched off') return 'Switched off.';
  // The failure is shown in its own column.
  const failure = report.last_failure && report.last_failure.reason;
  if (failure) reason = reason.replace(`: ${failure}`, '');
  if (stateOf(report) === 'away') {
    const backups = (list || []).filter((x) => x.backup_of === d.id).map((x) => `destination ${x.id}`);
    return `The server does not take records; ${backups.length ? `its backup, ${backups.join(' or ')}, takes them` : 'its backup takes them'}.`;
  }
  reason = reason.replace(/; (\d+) records wait$/, (all, n) => `; ${records(Number(n))} wait`);
  return sentence(reason);
}

export const records = (n) => `${n} ${n === 1 ? 'record' : 'records'}`;
export const figure = (v) => (typeof v === 'number' ? v : null);

// What the destination's server was given: a UDP datagram cannot tell whether it arrived, and
// a TCP or TLS connection's taking a record is no word from the server that it kept it.
// The status says what its figure means (`forwarded_means`); an older one, by the transport. Only
// a transport whose server confirms each record ("acknowledged") has them called that.
export function passedOnWords(delivery, transport) {
  const n = delivery ? figure(delivery.forwarded) : null;
  if (n === null) return 'not counted yet';
  const means = delivery.forwarded_means || (transport === 'udp' ? 'sent' : 'handed to the connection');
  if (means === 'acknowledged') return `${records(n)} acknowledged by the server`;
  return means === 'sent' ? `${records(n)} sent; UDP cannot know whether they arrived`
    : `${records(n)} handed to the connection`;
}

// Every cell of a destination's row from the stored destination, its part of the last status
// report (`report`; undefined: none yet) and the device's list (whose backups it names).
export function fillRow(tr, d, report, list) {
  const state = stateOf(report);
  const cell = (name) => tr.querySelector(`.dest-${name}`);
  const target = cell('target');
  const transport = (TRANSPORTS[d.transport] || TRANSPORTS.udp).label;
  const lines = d.server
    ? [['where', `${d.server} port ${d.port}`], ['how', `${transport}, ${String(d.format || '').toUpperCase()}${d.enable ? '' : ', switched off'}`]]
    : [['where', 'No server yet']];
  // What its records carry, when it is not what the device has always sent.
  const carries = wireSummary(d);
  if (carries) lines.push(['carries', carries]);
  target.replaceChildren(...lines.map(([name, line]) => {
    const span = document.createElement('span');
    span.className = `dest-${name}`;
    span.textContent = line;
    return span;
  }));
  cell('backup').textContent = d.backup_of ? `Destination ${d.backup_of}` : 'None';
  const stateCell = cell('state');
  stateCell.dataset.state = state;
  stateCell.querySelector('.dest-word').textContent = STATE_WORDS[state] || capital(state);
  stateCell.querySelector('.dest-reason').textContent = reasonOf(report, d, list);
  const warning = stateCell.querySelector('.dest-warning');
  warning.textContent = report ? runningWarning(report) : '';
  warning.hidden = !warning.textContent;
  const delivery = report && report.delivery;
  cell('passed').textContent = report ? passedOnWords(delivery, d.transport) : 'Not known yet';
  const waiting = delivery ? figure(delivery.waiting) : null;
  cell('waiting').textContent = waiting === null ? 'Not known yet' : records(waiting);
  const lostCount = delivery && figure(delivery.failed) !== null
    ? (delivery.failed || 0) + (delivery.discarded || 0) : null;
  // Beside the lost: what may be lost without the forwarding service knowing how many (its
  // bound, since when), and the records cut to the destination's largest record, which arrived
  // shortened.
  const possibly = delivery ? figure(delivery.possibly_lost) : null;
  const possiblySince = delivery && (delivery.possibly_lost_since || delivery.no_space_since);
  const cut = delivery ? figure(delivery.truncated) : null;
  cell('lost').textContent = `${lostCount === null ? 'Not known yet' : records(lostCount)}${
    possibly ? `; up to ${records(possibly)} possibly lost${possiblySince ? ` since ${when(possiblySince)}` : ''}` : ''}${
    cut ? `; ${records(cut)} cut to the largest record` : ''}`;
  const failure = report && report.last_failure;
  // A refused certificate as the forwarding service saw it, when it said which (its subject
  // only when the failure's words do not name it already).
  const peer = failure && failure.peer_certificate;
  const said = failure && failure.reason ? failure.reason : '';
  const subject = peer && peer.subject && !said.includes(peer.subject.replace(/^\//, '')) ? peer.subject : '';
  const named = peer ? [subject, peer.fingerprint ? `fingerprint ${peer.fingerprint}` : ''].filter(Boolean) : [];
  const peerWords = named.length ? `; the server's certificate: ${named.join(', ')}` : '';
  cell('failure').textContent = failure && failure.reason
    ? `${capital(engineWords(withoutPaths(failure.reason)).replace(/\s+/g, ' '))}${peerWords}, since ${when(failure.since || failure.time)}`
    : report ? 'None' : 'Not known yet';
}

function button(id, label, name, secondary = true) {
  const b = document.createElement('button');
  b.type = 'button';
  b.id = id;
  b.textContent = label;
  b.dataset.waits = '';
  if (secondary) b.className = 'secondary';
  if (name) b.setAttribute('aria-label', name);
  return b;
}

export const COLUMNS = [
  ['target', 'Target'], ['backup', 'Backup of'], ['state', 'State'], ['passed', 'Passed on'],
  ['waiting', 'Waiting'], ['lost', 'Lost'], ['failure', 'Last failure'], ['actions', 'Actions'],
];

// One destination's row of the table: its cells and its buttons (edit, test, remove with its
// question; destination 1 is not removed).
export function row(d, report, list) {
  const tr = document.createElement('tr');
  tr.className = 'dest';
  tr.id = `dest-row-${d.id}`;
  tr.dataset.id = String(d.id);
  const th = document.createElement('th');
  th.scope = 'row';
  th.className = 'dest-id';
  th.dataset.label = 'Destination';
  th.textContent = `Destination ${d.id}`;
  tr.append(th);
  COLUMNS.forEach(([name, label]) => {
    const td = document.createElement('td');
    td.className = `dest-${name}`;
    td.dataset.label = label;
    tr.append(td);
  });
  const stateCell = tr.querySelector('.dest-state');
  const word = document.createElement('strong');
  word.className = 'dest-word';
  const reason = document.createElement('span');
  reason.className = 'dest-reason';
  const warning = document.createElement('p');
  warning.className = 'dest-warning warning';
  warning.hidden = true;
  stateCell.append(word, ' ', reason, warning);
  const actions = document.createElement('div');
  actions.className = 'actions';
  actions.append(button(`dest-edit-${d.id}`, 'Edit', `Edit destination ${d.id}`),
    button(`dest-test-${d.id}`, 'Test', `Send a test record to destination ${d.id}`));
  if (d.id !== 1) actions.append(button(`dest-remove-${d.id}`, 'Remove', `Remove destination ${d.id}`));
  const confirm = document.createElement('div');
  confirm.className = 'dest-confirm';
  confirm.id = `dest-confirm-${d.id}`;
  confirm.hidden = true;
  const question = document.createElement('p');
  question.id = `dest-confirm-text-${d.id}`;
  const answers = document.createElement('div');
  answers.className = 'actions';
  answers.append(button(`dest-confirm-remove-${d.id}`, `Remove destination ${d.id}`, '', false),
    button(`dest-confirm-keep-${d.id}`, 'Keep it'));
  // The question is read out with the answer that takes the focus.
  answers.querySelectorAll('button').forEach((b) => b.setAttribute('aria-describedby', question.id));
  confirm.append(question, answers);
  tr.querySelector('.dest-actions').append(actions, confirm);
  fillRow(tr, d, report, list);
  return tr;
}

