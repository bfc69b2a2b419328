// Headless Chromium for the report's tests and its screenshot, driven by playwright-core from
// the build's `npm ci`. Playwright downloads no browser here: it is given the Chromium found in
// SHOTLINK_CHROMIUM or on PATH.
import { accessSync, constants } from 'node:fs';
import { createRequire } from 'node:module';
import { delimiter, join, resolve } from 'node:path';

export function findChromium() {
  if (process.env.SHOTLINK_CHROMIUM) {
    return process.env.SHOTLINK_CHROMIUM;
  }
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome', 'chrome']) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  throw new Error('no Chromium found: install the Debian package chromium (scripts/install-deps), or name one in SHOTLINK_CHROMIUM');
}

export async function launch() {
  const modules = process.env.SHOTLINK_NODE_MODULES || resolve('build/host/report/npm/node_modules');
  const { chromium } = createRequire(join(modules, 'noop.js'))('playwright-core');
  // Playwright starts each browser with a fresh profile of its own, and without the sandbox.
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-quic'],
  });
}

// Opens a report from disk; `problems` collects console errors, uncaught errors and every
// request that is not for the file itself.
export async function openReport(browser, file, viewport = { width: 1400, height: 1000 }) {
  const page = await browser.newPage({ viewport });
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  page.on('request', (r) => {
    if (!r.url().startsWith('file:') && !r.url().startsWith('data:')) problems.push(`request: ${r.url()}`);
  });
  page.on('requestfailed', (r) => problems.push(`failed request: ${r.url()}`));
  await page.goto('file://' + resolve(file));
  // A page whose scripts did not run (its data unreadable, say) draws no timeline.
  await page.waitForSelector('#timeline .vis-item', { state: 'visible', timeout: 10000 }).catch((e) => {
    throw new Error(`${file}: the timeline was not drawn (${problems.join('; ') || e.message})`);
  });
  return { page, problems };
}
