// campaign.html in a real browser, as a person opens it: from disk, in headless Chromium, with
// a campaign whose description and file name are markup that must stay text.
//
// Environment: SHOTLINK_CAMPAIGN, SHOTLINK_SIM (programs), SHOTLINK_NODE_MODULES (the build's
// npm ci), SHOTLINK_CHROMIUM (optional; else chromium on PATH).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launch } from '../report/browser.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'shotlink-campaign-page-'));
const hostile = '<img src=x onerror="window.pwned=1"></script><b>bold</b>';
let browser;

before(async () => {
  const file = join(scratch, '<i>c&amp;<u>.json');
  writeFileSync(file, JSON.stringify({
    description: hostile,
    duration: 400,
    tick: 0.05,
    pulser: { duration: 0.5, sizes: { min: 100, max: 3000 } },
    radio: { test_shot: true },
    events: [{ at: 20, do: 'radio-ready' }],
    campaign: {
      days: 6, seed: 5, builds: ['full', 'lean'],
      card_removals: { per_day: 800, for: { min: 0.001, max: 3 } },
      power_cuts: { per_week: 4000, for: { min: 0, max: 1 } },
    },
  }));
  const r = spawnSync(process.env.SHOTLINK_CAMPAIGN, [file, '--out', join(scratch, 'out'), '--jobs', '2', '--sim', process.env.SHOTLINK_SIM]);
  assert.ok(r.status === 0 || r.status === 1, String(r.stderr));
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  rmSync(scratch, { recursive: true, force: true });
});

test('campaign.html opens from disk, draws every cause of every build, and shows data as text', async () => {
  const summary = JSON.parse(readFileSync(join(scratch, 'out', 'summary.json'), 'utf8'));
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  page.on('request', (q) => { if (!q.url().startsWith('file:') && !q.url().startsWith('data:')) problems.push(`request: ${q.url()}`); });
  await page.goto('file://' + resolve(join(scratch, 'out', 'campaign.html')));
  await page.waitForSelector('#facts dd');
  assert.deepEqual(problems, []);
  assert.equal(await page.textContent('[data-fact="description"]'), hostile);
  assert.match(await page.textContent('[data-fact="campaign"]'), /<i>c&amp;<u>\.json$/);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.locator('b').count(), 0);
  // A bar with its interval for every cause of every build, and the numbers beside it.
  for (const [build, b] of Object.entries(summary.builds)) {
    for (const [cause, r] of Object.entries(b.not_reached)) {
      const bar = page.locator(`#rate-chart g.rate[data-cause="${cause}"][data-build="${build}"]`);
      assert.equal(await bar.count(), 1, `${cause} ${build}`);
      assert.match(await bar.textContent(), new RegExp(`${r.per_thousand} \\[${r.low}, ${r.high}\\] \\(${r.shots} shots\\)`));
    }
  }
  const result = await page.textContent('#result');
  assert.equal(result, summary.failed_runs > 0 ? `FAILED: ${summary.result}` : 'no shot lost');
  // The worst days with the lines that replay them.
  const worst = Object.values(summary.builds).flatMap((b) => b.worst_days);
  if (worst.length > 0) {
    assert.equal(await page.locator('#worst code').first().textContent(), worst[0].replay);
  }
  await page.close();
});
