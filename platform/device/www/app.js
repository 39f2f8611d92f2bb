// The settings page's start: it wires each part (token, settings, test record, further
// destinations, certificates, status) and loads the settings and the destinations. The page
// talks to POST /webapi/entry like any client.
import { startTokenDialog } from './api.js';
import { clearErrorOnEdit, setBusy, showFailure } from './ui.js';
import { loadSettings, startSettings } from './settings.js';
import { startTestRecord } from './test-record.js';
import { loadDestinations, startDestinations } from './destinations.js';
import { startCertificates } from './certificates.js';
import { refreshStatus } from './status.js';

const STATUS_INTERVAL_MS = 10000;

async function start() {
  startTokenDialog();
  startSettings();
  startTestRecord();
  startDestinations();
  startCertificates();
  document.getElementById('settings').addEventListener('input', clearErrorOnEdit);
  document.getElementById('dest-form').addEventListener('input', clearErrorOnEdit);
  document.getElementById('upload-form').addEventListener('input', clearErrorOnEdit);
  setBusy(true);
  try {
    await loadSettings();
    await loadDestinations();
  } catch (err) {
    showFailure(err.message);
  } finally {
    setBusy(false);
  }
  document.body.dataset.ready = 'true';
  refreshStatus();
  setInterval(refreshStatus, STATUS_INTERVAL_MS);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) refreshStatus(); });
}

start();
