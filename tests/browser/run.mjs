// Runs the browser tests with node's test runner, or skips (exit 77) when this machine lacks
// what they need: playwright-core (`npm ci` here, done by scripts/bootstrap) or a Chromium.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { findChromium } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const missing = [];
if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core', 'package.json'))) {
  missing.push(`playwright-core (run scripts/bootstrap, or npm ci in ${here})`);
}
if (!findChromium()) missing.push('chromium on PATH or in the CHROMIUM setting (scripts/bootstrap)');
if (missing.length) {
  console.log(`browser tests skipped: missing ${missing.join('; ')}`);
  process.exit(77);
}
const result = spawnSync(process.execPath,
  ['--test', path.join(here, 'settings_page.test.mjs')],
  { stdio: 'inherit' });
process.exit(result.status === null ? 1 : result.status);
