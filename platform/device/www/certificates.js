// The certificates part: the server's CA uploaded and the device's CA downloaded.
import { call, CA_API } from './api.js';
import {
  clearMessages, isBusy, markRefusedField, setBusy, setFieldError, showFailure, showMessage,
} from './ui.js';
import { HOST_SENTENCES, failureText } from './words.js';
import { refreshStatus } from './status.js';

const $ = (id) => document.getElementById(id);
const DEVICE_CA_FILE = 'vexo-device-ca.crt';

async function upload(event) {
  event.preventDefault();
  if (isBusy()) return;
  clearMessages();
  setFieldError('ca-file', '');
  const file = $('ca-file').files[0];
  if (!file) {
    setFieldError('ca-file', 'Choose the CA certificate file first.');
    $('ca-file').focus();
    return;
  }
  if (file.size > 1024 * 1024) {
    setFieldError('ca-file', HOST_SENTENCES[103]);
    $('ca-file').focus();
    return;
  }
  setBusy(true);
  try {
    const reply = await call(CA_API, 'upload', null, { file });
    if (reply.success) {
      showMessage(`The CA certificate "${file.name}" was installed.`, 'certificates');
    } else {
      const text = failureText(reply);
      if (!markRefusedField(reply)) setFieldError('ca-file', text);
      showFailure(`Not installed. ${text}`, 'certificates');
    }
  } catch (err) {
    showFailure(err.message, 'certificates');
  } finally {
    setBusy(false);
    refreshStatus();
  }
}

async function download() {
  if (isBusy()) return;
  clearMessages();
  setBusy(true);
  try {
    const reply = await call(CA_API, 'download', {}, { download: true });
    if (!reply.blob) {
      showFailure(`The device's CA certificate could not be downloaded. ${failureText(reply)}`, 'certificates');
      return;
    }
    const url = URL.createObjectURL(reply.blob);
    const link = document.createElement('a');
    link.href = url;
    // Never the server CA's name ("ca.crt"): this is the device's own CA.
    link.download = DEVICE_CA_FILE;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    showMessage(`The device's CA certificate was downloaded as ${DEVICE_CA_FILE}.`, 'certificates');
    refreshStatus();
  } catch (err) {
    showFailure(err.message, 'certificates');
  } finally {
    setBusy(false);
  }
}

export function startCertificates() {
  $('upload-form').addEventListener('submit', upload);
  $('download').addEventListener('click', download);
}
