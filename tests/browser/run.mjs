// Runs the browser tests with node's test runner, or skips (exit 77) when this machine lacks
// what they need: playwright-core (`npm ci` here, done by scripts/bootstrap) or a Chromium.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { findChromium } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const missing = [];
if (['playwright-core', 'axe-core'].some((m) => !fs.existsSync(path.join(here, 'node_modules', m, 'package.json')))) {
  missing.push(`playwright-core and axe-core (run scripts/bootstrap, or npm ci in ${here})`);
}
if (!findChromium()) missing.push('chromium on PATH or in the CHROMIUM setting (scripts/bootstrap)');
if (missing.length) {
  console.log(`browser tests skipped: missing ${missing.join('; ')}`);
  process.exit(77);
}
// One file after the other: each uses the sandbox root's keys directory.
let status = 0;
for (const file of ['settings_page.test.mjs', 'destinations_page.test.mjs', 'destinations_table.test.mjs',
  'https_page.test.mjs', 'status_losses.test.mjs', 'wire_options.test.mjs']) {
  const result = spawnSync(process.execPath, ['--test', path.join(here, file)], { stdio: 'inherit' });
  if (status === 0) status = result.status === null ? 1 : result.status;
}
process.exit(status);
