// Headless Chromium through playwright-core, using the browser installed on the machine
// (playwright's own browser downloads are not used).
import { accessSync, constants, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

const candidates = process.platform === 'win32'
  ? ['chrome.exe', 'msedge.exe']
  : ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable'];

// The first Chromium-family browser on PATH (or CHROMIUM, when set); undefined when none.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of candidates) {
      const file = path.join(dir, name);
      try {
        accessSync(file, constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  return undefined;
}

export const chromiumPath = findChromium();

export function launchBrowser() {
  // Chromium's sandbox refuses to run as root; everyone else keeps it.
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: root ? ['--no-sandbox'] : [] });
}

// The folder for files kept for people to look at, created on first use.
export function outputDir(suite) {
  const dir = process.env.CORVANE_TEST_OUTPUT || path.join(os.tmpdir(), 'corvane-test-output', suite);
  mkdirSync(dir, { recursive: true });
  return dir;
}
