// Calls of the device's web API: POST /webapi/entry with the bearer token of this tab, which
// is asked for when there is none or the host refused it.
import { setFieldError } from './ui.js';

const ENTRY = '/webapi/entry';
const TOKEN_KEY = 'vexo-webapi-token';

export const CLIENT_API = 'VEXO.Core.SyslogClient';
export const CA_API = 'VEXO.Core.SyslogClient.CA';
export const STATUS_API = 'VEXO.Core.SyslogForward';
export const DESTINATIONS_API = 'VEXO.Core.SyslogForward.Destinations';
export const CONFIG_API = 'VEXO.Core.SyslogForward.Config';

const $ = (id) => document.getElementById(id);

let tokenWaiters = null;

export function storedToken() {
  try {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function forgetToken() {
  try {
    sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage may be off; the token is then asked for again.
  }
}

// Resolves with the token of this tab, asking for it when there is none.
function ensureToken(why) {
  const token = storedToken();
  if (token) return Promise.resolve(token);
  if (!tokenWaiters) {
    tokenWaiters = [];
    const dialog = $('token-dialog');
    $('token-why').textContent = why ||
      'Enter the device\'s web API access token. It is kept for this tab only.';
    $('token').value = '';
    setFieldError('token', '');
    if (!dialog.open) dialog.showModal();
    $('token').focus();
  }
  return new Promise((resolve) => tokenWaiters.push(resolve));
}

function tokenEntered(event) {
  event.preventDefault();
  const value = $('token').value.trim();
  if (!value) {
    setFieldError('token', 'Enter the token.');
    $('token').focus();
    return;
  }
  try {
    sessionStorage.setItem(TOKEN_KEY, value);
  } catch {
    setFieldError('token', 'This browser keeps no data for the tab; the token cannot be kept.');
    return;
  }
  $('token-dialog').close();
  const waiters = tokenWaiters || [];
  tokenWaiters = null;
  waiters.forEach((resolve) => resolve(value));
}

// The token dialog's own controls.
export function startTokenDialog() {
  $('token-form').addEventListener('submit', tokenEntered);
  // Without a token the page can do nothing; Escape does not close the question.
  $('token-dialog').addEventListener('cancel', (event) => event.preventDefault());
}

export class PageError extends Error {}

// One call of the web API. Resolves with the reply object, or for a download with
// {success: true, blob, filename}. A refused token is asked for again and the call repeated.
export async function call(api, method, params, options = {}) {
  let why = '';
  for (;;) {
    const token = await ensureToken(why);
    const headers = { Authorization: `Bearer ${token}` };
    let body;
    if (options.file) {
      body = new FormData();
      body.append('api', api);
      body.append('version', '1');
      body.append('method', method);
      body.append('file', options.file, options.file.name);
    } else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify({ api, version: 1, method, params: params || {} });
    }
    let response;
    try {
      response = await fetch(ENTRY, {
        method: 'POST', headers, body, signal: options.signal, credentials: 'omit', cache: 'no-store',
      });
    } catch (err) {
      if (err && err.name === 'AbortError') throw err;
      throw new PageError('The device could not be reached. Check the connection and try again.');
    }
    if (response.status === 401) {
      forgetToken();
      why = 'The token was not accepted. Enter it again.';
      continue;
    }
    const type = response.headers.get('Content-Type') || '';
    if (options.download && response.ok && !type.startsWith('application/json')) {
      const disposition = response.headers.get('Content-Disposition') || '';
      const named = /filename="?([^";]+)"?/i.exec(disposition);
      return { success: true, blob: await response.blob(), filename: named ? named[1] : 'download' };
    }
    try {
      return await response.json();
    } catch {
      throw new PageError(`The device answered HTTP ${response.status} with no readable reply.`);
    }
  }
}
