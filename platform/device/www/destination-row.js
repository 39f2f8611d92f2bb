// One row of the further destinations' list: the destination's target, its state and figures
// from the status report, and its buttons. Elements only: what to do on a click is the list's.
import { withoutPaths } from './words.js';
import { deliveryFacts, when } from './status.js';
import { STATE_WORDS, describeDestination, runningWarning, sentence } from './destination-words.js';

// The state line and figures of one destination's row, from its part of the last status
// report (`report`; undefined: none yet).
export function showState(item, report) {
  const state = report ? report.state : '';
  const line = item.querySelector('.dest-state');
  line.dataset.state = state || 'unknown';
  line.textContent = report ? STATE_WORDS[state] || `State: ${state}.` : 'State: not known yet.';
  const warning = item.querySelector('.dest-warning');
  warning.textContent = report ? runningWarning(report) : '';
  warning.hidden = !warning.textContent;
  const facts = [];
  if (report && report.reason && report.reason !== 'switched off') facts.push(sentence(report.reason));
  if (report) facts.push(...deliveryFacts(report.delivery, state === 'waiting' ? 'retrying' : state));
  const failure = report && report.last_failure;
  if (failure && failure.reason && !String(report.reason || '').includes(failure.reason)) {
    facts.push(`The last failure the forwarding service reported: ${withoutPaths(failure.reason)}${failure.since ? `, since ${when(failure.since)}` : ''}.`);
  }
  item.querySelector('.detail').replaceChildren(...facts.filter(Boolean).map((fact) => {
    const li = document.createElement('li');
    li.textContent = fact;
    return li;
  }));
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

// One destination's row of the list: its target, its state and its buttons (edit, test,
// remove with its question).
export function row(d, report) {
  const item = document.createElement('li');
  item.className = 'dest';
  item.id = `dest-row-${d.id}`;
  item.dataset.id = String(d.id);
  const title = document.createElement('p');
  title.className = 'dest-title';
  const strong = document.createElement('strong');
  strong.textContent = `Destination ${d.id}`;
  const backup = d.backup_of ? `; backup of destination ${d.backup_of}` : '';
  title.append(strong, `: ${describeDestination(d)}${backup}${d.enable ? '' : '; switched off'}.`);
  const state = document.createElement('p');
  state.className = 'dest-state';
  const warning = document.createElement('p');
  warning.className = 'dest-warning warning';
  warning.hidden = true;
  const detail = document.createElement('ul');
  detail.className = 'detail';
  const actions = document.createElement('div');
  actions.className = 'actions';
  actions.append(button(`dest-edit-${d.id}`, 'Edit', `Edit destination ${d.id}`),
    button(`dest-test-${d.id}`, 'Send a test record', `Send a test record to destination ${d.id}`),
    button(`dest-remove-${d.id}`, 'Remove', `Remove destination ${d.id}`));
  const confirm = document.createElement('div');
  confirm.className = 'dest-confirm';
  confirm.id = `dest-confirm-${d.id}`;
  confirm.hidden = true;
  const question = document.createElement('p');
  question.id = `dest-confirm-text-${d.id}`;
  question.textContent = `Remove destination ${d.id}? Its settings are deleted from the device and nothing more is sent there.`;
  const answers = document.createElement('div');
  answers.className = 'actions';
  answers.append(button(`dest-confirm-remove-${d.id}`, `Remove destination ${d.id}`, '', false),
    button(`dest-confirm-keep-${d.id}`, 'Keep it'));
  // The question is read out with the answer that takes the focus.
  answers.querySelectorAll('button').forEach((b) => b.setAttribute('aria-describedby', question.id));
  confirm.append(question, answers);
  item.append(title, state, warning, detail, actions, confirm);
  showState(item, report);
  return item;
}
