// What the parts of the table of destinations share, in one place: the device's list as last
// read, the destination the form shows, the status's word on each one, the etag, and what a
// save waits for. Each part reads and sets these here; none keeps a copy of its own.
import { NEW_DESTINATION, viewOf } from './destination-words.js';

export const $ = (id) => document.getElementById(id);
export const PART = 'destinations';

export const model = {
  // The device's last list: every destination, the first included, in id order (null: not read).
  list: null,
  max: 8,
  // The destination the form shows: its id (null for a new one) and the stored one it was
  // filled from (null for a new one).
  editing: null,
  // A save that waits for the administrator's word after the destination changed on the device.
  pending: null,
  // A Close (or another Edit) asked for while the form had unsaved changes: the next one goes on.
  dropAsked: false,
  // The status report's word on each destination, by id.
  states: new Map(),
  // The status report's description of each destination's own TLS files ({ca, client_cert}), by id.
  ownFiles: new Map(),
  // The application keys of the form, in the page's order.
  applications: [],
  testAbort: null,
  // The row after which the panel shows (null: under the last row, for a new destination).
  panelAfter: null,
  // The etag of the device's whole configuration as this page last read it (null: not known).
  etag: null,
  configOffered: true,
  // The save whose outcome follows the status (null: none).
  watched: null,
};

// What the form's destination was filled from, as the form compares it.
export const baseline = () => viewOf(model.editing.loaded || NEW_DESTINATION);
