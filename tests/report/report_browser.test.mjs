// report.html in a real browser, as a person opens it: from disk, in headless Chromium. The
// default day of shotlink-sim --report, the same day with a hand-made shot ledger (one shot of
// every verdict) drawn by shotlink-report, and an explorer replay's report.
//
// Environment: SHOTLINK_SIM, SHOTLINK_REPORT, SHOTLINK_EXPLORE (programs), SHOTLINK_NODE_MODULES
// (the build's npm ci), SHOTLINK_CHROMIUM (optional; else chromium on PATH).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launch, openReport } from './browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), 'shotlink-report-'));
let browser;

function program(name) {
  const path = process.env[name];
  assert.ok(path, `${name} names the program to run`);
  return path;
}

function framesOf(dir) {
  return readFileSync(join(dir, 'frames.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
}

// The visible range of the timeline as the page states it, and as the timeline has it.
async function visible(page) {
  return page.evaluate(() => {
    const w = window.shotlinkReport.timeline.getWindow();
    return { text: document.getElementById('visible-range').textContent, from: w.start.valueOf(), to: w.end.valueOf() };
  });
}

// Sets the visible range and waits until the timeline has been drawn anew for it.
async function setWindow(page, from, to) {
  await page.evaluate(([a, b]) => new Promise((resolve) => {
    const timeline = window.shotlinkReport.timeline;
    const drawn = () => {
      timeline.off('changed', drawn);
      resolve();
    };
    timeline.on('changed', drawn);
    timeline.setWindow(a * 1000, b * 1000, { animation: false });
    window.shotlinkReport.redrawItems();
    timeline.redraw();
  }), [from, to]);
}

before(async () => {
  execFileSync(program('SHOTLINK_SIM'), ['--report', '--out', join(scratch, 'day'), '-q', '--no-progress']);
  // The same day, its summary given a ledger by hand.
  cpSync(join(scratch, 'day'), join(scratch, 'ledger'), { recursive: true });
  const summary = JSON.parse(readFileSync(join(scratch, 'day', 'summary.json'), 'utf8'));
  summary.ledger = JSON.parse(readFileSync(join(here, 'ledger.json'), 'utf8'));
  summary.ledger_counts = {};
  for (const s of summary.ledger) summary.ledger_counts[s.verdict] = (summary.ledger_counts[s.verdict] || 0) + 1;
  writeFileSync(join(scratch, 'ledger', 'summary.json'), JSON.stringify(summary, null, 2));
  execFileSync(program('SHOTLINK_REPORT'), [join(scratch, 'ledger')]);
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  rmSync(scratch, { recursive: true, force: true });
});

describe('the default day', () => {
  test('opens from disk with no errors and no request beyond the file', async () => {
    const { page, problems } = await openReport(browser, join(scratch, 'day', 'report.html'));
    // What reached the radio leads the header, before the result.
    assert.equal(await page.textContent('#delivery'), '6 of 6 shots reached the radio whole; 0 never did; 0 duplicate files sent');
    const order = await page.evaluate(() => [...document.querySelectorAll('#header > *')].map((e) => e.id));
    assert.ok(order.indexOf('delivery') >= 0 && order.indexOf('delivery') < order.indexOf('result'), order.join(' '));
    assert.equal(await page.textContent('.result .status'), 'ok');
    assert.match(await page.textContent('#reason'), /exit status 0: the run ended normally/);
    assert.match(await page.textContent('[data-fact="shots"]'), /6 started, 6 completed/);
    await page.click('#zoom-in');
    await page.hover('#timeline .vis-item.power-on');
    await page.fill('#pick-time', '13.0156');
    await page.click('#pick-go');
    await page.waitForSelector('#wave-0 svg');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('zooming changes the visible range', async () => {
    const { page } = await openReport(browser, join(scratch, 'day', 'report.html'));
    const whole = await visible(page);
    assert.ok(whole.to - whole.from >= 86400e3, whole.text);
    await page.click('#zoom-in');
    await page.waitForFunction((span) => {
      const w = window.shotlinkReport.timeline.getWindow();
      return w.end - w.start < 0.75 * span;
    }, whole.to - whole.from);
    await page.waitForTimeout(600);  // the zoom's animation ends
    const closer = await visible(page);
    assert.notEqual(closer.text, whole.text);
    // The wheel over the timeline zooms in further, about the pointer.
    const box = await page.locator('#timeline .vis-center').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 20);
    for (let i = 0; i < 5; i++) await page.mouse.wheel(0, -400);
    await page.waitForTimeout(300);
    const wheeled = await visible(page);
    assert.ok(wheeled.to - wheeled.from < closer.to - closer.from, `${closer.text} -> ${wheeled.text}`);
    assert.notEqual(wheeled.text, closer.text);
    await page.click('#zoom-fit');
    assert.equal((await visible(page)).text, whole.text);
    await page.close();
  });

  test('a console line shows when the pointer is on it', async () => {
    const { page } = await openReport(browser, join(scratch, 'day', 'report.html'));
    await setWindow(page, 590, 620);
    const line = page.locator('#timeline .vis-item.console .vis-dot').first();
    await line.hover();
    // The line the run wrote when the radio's ready signal opened the link, as console.log has it.
    const expected = readFileSync(join(scratch, 'day', 'console.log'), 'utf8')
      .split('\n')
      .find((l) => l.startsWith('[  600.') && l.endsWith('SPI initialized'));
    assert.ok(expected, 'console.log has the link opened at 600 s');
    await page.waitForFunction(() => document.getElementById('hover').textContent.includes('SPI initialized'));
    assert.equal((await page.textContent('#hover')).trim(), expected);
    await page.waitForSelector('.vis-tooltip', { state: 'visible' });
    assert.ok((await page.textContent('.vis-tooltip')).includes(expected.slice(1)), 'the tooltip holds the line');
    await page.close();
  });

  test('a moment picked on the timeline shows its wires, the bytes those of the frames there', async () => {
    const { page, problems } = await openReport(browser, join(scratch, 'day', 'report.html'));
    // The first shot's request to send and the packets after it.
    await setWindow(page, 13.014, 13.03);
    const box = await page.locator('#timeline .vis-center').boundingBox();
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height - 8);
    await page.waitForSelector('#wave-0 svg');
    const picked = parseFloat(await page.inputValue('#pick-time'));
    assert.ok(picked > 13.014 && picked < 13.03, String(picked));
    const svg = await page.textContent('#wave-0 svg');
    for (const lane of ['SPI_CS', 'SPI_SCLK', 'SPI_MOSI', 'SPI_MISO', 'MOSI bytes', 'RADIO_BUSY', 'RADIO_READY', 'SD_CS']) {
      assert.ok(svg.includes(lane), `lane ${lane}`);
    }
    // Every byte drawn, each way, is a byte of the frames the radio logged there, in order.
    const frames = framesOf(join(scratch, 'day')).filter((f) => f.t > 12 && f.t < 14);
    const logged = { mosi: frames.map((f) => f.mosi).join(''), miso: frames.map((f) => f.miso).join('') };
    const drawn = await page.evaluate(() => ({ mosi: document.getElementById('wave-0').dataset.mosi, miso: document.getElementById('wave-0').dataset.miso }));
    assert.ok(drawn.mosi.split(' ').length >= 4, drawn.mosi);
    assert.ok(logged.mosi.includes(drawn.mosi.replace(/ /g, '')), `MOSI ${drawn.mosi}`);
    assert.ok(logged.miso.includes(drawn.miso.replace(/ /g, '')), `MISO ${drawn.miso}`);
    for (const b of drawn.mosi.split(' ')) assert.ok(svg.includes(b), `byte ${b} on the diagram`);
    // Later events, then back.
    const where = await page.textContent('#wires-where');
    await page.click('#wires-later');
    assert.notEqual(await page.textContent('#wires-where'), where);
    await page.click('#wires-earlier');
    assert.equal(await page.textContent('#wires-where'), where);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a moment without kept wires says so and shows the nearest', async () => {
    const { page } = await openReport(browser, join(scratch, 'day', 'report.html'));
    await page.fill('#pick-time', '300');
    await page.click('#pick-go');
    await page.waitForSelector('#wave-0 svg');
    assert.match(await page.textContent('#wires-note'), /No wire detail was kept at 300\.000000 s.*--trace-from/);
    await page.close();
  });
});

describe('a hand-made ledger', () => {
  const ledger = JSON.parse(readFileSync(join(here, 'ledger.json'), 'utf8'));

  test('every shot is on the timeline and in the table with its verdict', async () => {
    const { page, problems } = await openReport(browser, join(scratch, 'ledger', 'report.html'));
    assert.equal(await page.textContent('.result .status'), 'FAILED');
    assert.match(await page.textContent('#reason'), /exit status 1: shot 8 was lost: no frame/);
    for (const s of ledger) {
      const chip = page.locator(`#verdicts .chip[data-verdict="${s.verdict}"]`);
      assert.equal(await chip.locator('b').textContent(), '1', s.verdict);
      const row = page.locator(`#shots tr[data-shot="${s.shot}"]`);
      assert.equal(await row.getAttribute('data-verdict'), s.verdict);
      assert.ok((await row.textContent()).includes(s.why), `shot ${s.shot}: ${s.why}`);
    }
    for (const s of ledger) {
      // Each shot's bar, in a window around it.
      await setWindow(page, s.fired - 30, s.fired + 30);
      const bars = page.locator(`#timeline .vis-item.vis-${s.completed === null ? 'point' : 'range'}.shot`);
      const drawn = await bars.evaluateAll((els) => els.map((e) => [e.className, e.textContent]));
      const mine = drawn.findIndex(([, text]) => text.startsWith(`${s.shot} `));
      assert.ok(mine >= 0, `shot ${s.shot} in ${JSON.stringify(drawn)}`);
      assert.ok(drawn[mine][0].split(' ').includes(`verdict-${s.verdict}`), `shot ${s.shot}: ${drawn[mine][0]}`);
      const bar = bars.nth(mine);
      await bar.hover();
      await page.waitForFunction((n) => document.getElementById('hover').textContent.startsWith(`shot ${n} `), s.shot);
      assert.ok((await page.textContent('#hover')).includes(s.why));
    }
    // The transfers of the three shots that had one, each coloured as its shot.
    await setWindow(page, -1000, 87000);
    const transfers = await page.locator('#timeline .vis-item.transfer').evaluateAll((els) => els.map((e) => e.className));
    assert.equal(transfers.length, 3, transfers.join(' | '));
    for (const verdict of ['delivered', 'cut-off', 'power-lost']) {
      assert.ok(transfers.some((c) => c.includes(`verdict-${verdict}`)), verdict);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('a year', () => {
  test('stays within a few dozen marks a lane, and a day of it shows each shot', async () => {
    // A shot every 3 hours all year, each followed by ten frames; a console line every 500 s;
    // every 400th shot lost.
    const dir = join(scratch, 'year');
    const year = 365 * 86400;
    cpSync(join(scratch, 'day'), dir, { recursive: true });
    rmSync(join(dir, 'wires.jsonl'));
    const frames = [];
    for (let t = 14; t < year; t += 10800) {
      for (let i = 0; i < 10; i++) frames.push(`{"t":${t + i / 100},"kind":"data","mosi":"0102","miso":"0000"}`);
    }
    writeFileSync(join(dir, 'frames.jsonl'), frames.join('\n') + '\n');
    const lines = [];
    for (let t = 0; t < year; t += 500) lines.push(`[${t.toFixed(6).padStart(12, ' ')}] vUrozer done`);
    writeFileSync(join(dir, 'console.log'), lines.join('\n') + '\n');
    const ledger = [];
    for (let i = 0; i * 10800 + 10 < year; i++) {
      const fired = i * 10800 + 10;
      ledger.push({ shot: i + 1, kind: 'periodic', fired, completed: fired + 3, outcome: 'ok', file: null, taken: fired + 3,
        log_row: null, transfers: [], verdict: i % 400 === 7 ? 'lost' : 'delivered', why: i % 400 === 7 ? 'nothing shows it' : 'arrived' });
    }
    const summary = JSON.parse(readFileSync(join(dir, 'summary.json'), 'utf8'));
    Object.assign(summary, { virtual_seconds: year, ledger, power_ups: [{ index: 1, start: 0, end: year, ended: 'time-limit' }] });
    writeFileSync(join(dir, 'summary.json'), JSON.stringify(summary));
    execFileSync(program('SHOTLINK_REPORT'), [dir]);
    // The data goes into the page with none of these as themselves.
    const html = readFileSync(join(dir, 'report.html'), 'utf8');
    const from = html.indexOf('<script type="application/json" id="report-data">');
    const data = html.slice(html.indexOf('>', from) + 1, html.indexOf('</script>', from));
    assert.deepEqual(data.match(/[<>&\u2028\u2029]/g), null);

    const { page, problems } = await openReport(browser, join(dir, 'report.html'));
    const perLane = () => page.evaluate(() => {
      const counts = {};
      for (const it of window.shotlinkReport.items.get()) counts[it.group] = (counts[it.group] || 0) + 1;
      return counts;
    });
    for (const [lane, n] of Object.entries(await perLane())) {
      assert.ok(n <= 80, `${n} marks in lane ${lane} at the whole year`);
    }
    const merged = page.locator('#timeline .vis-item.frames.merged').first();
    await merged.hover();
    await page.waitForFunction(() => /data frames, .* bytes to the radio[\s\S]*zoom in/.test(document.getElementById('hover').textContent));
    // A day in the middle of the year: each of its eight shots on its own, the lost one as lost.
    const day = 200 * 86400;
    await setWindow(page, day, day + 86400);
    const shots = await page.evaluate(([from, to]) => window.shotlinkReport.items.get()
      .filter((it) => it.group === 'shots' && it.start >= from && it.start < to)
      .map((it) => ({ merged: it.className.includes('merged'), className: it.className, content: it.content })), [day * 1000, (day + 86400) * 1000]);
    assert.equal(shots.length, 8, JSON.stringify(shots));
    assert.ok(shots.every((s) => !s.merged), JSON.stringify(shots));
    const drawn = await page.locator('#timeline .vis-item.shot').allTextContents();
    for (const s of ledger.filter((l) => l.verdict === 'lost' && l.fired >= day && l.fired < day + 86400)) {
      assert.ok(drawn.includes(`${s.shot} LOST`), `shot ${s.shot} in ${drawn}`);
    }
    for (const [lane, n] of Object.entries(await perLane())) {
      assert.ok(n <= 80, `${n} marks in lane ${lane} in a day`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('an explorer replay', () => {
  test('its report names the replay and draws the run', async () => {
    const out = join(scratch, 'replay');
    execFileSync(program('SHOTLINK_EXPLORE'), ['--scenario', 'transfer', '--replay', 'raise=79:radio-ready'],
      { env: { ...process.env, SHOTLINK_REPLAY_OUT: out }, stdio: ['ignore', 'ignore', 'inherit'] });
    const { page, problems } = await openReport(browser, join(out, 'report.html'));
    assert.match(await page.textContent('#title'), /shotlink-explore transfer replay/);
    assert.match(await page.textContent('[data-fact="replay"]'), /--scenario transfer --replay 'raise=79:radio-ready'/);
    assert.ok(await page.locator('#timeline .vis-item.frames').count() > 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// Names and texts made to read as markup, from a card and from a run folder someone edited. The
// page must come up whole (every script ran: the header filled, the timeline drawn), ask for
// nothing, hold no element the data made, and show each such text as the characters it is.
describe('hostile names', () => {
  const img = (what) => `<img src=http://127.0.0.1:9/${what}>`;

  // The elements only the data could have made, and how many scripts the page holds.
  async function inert(page) {
    return page.evaluate(() => ({
      made: document.querySelectorAll('img, iframe, object, embed, link, style:not(head style)').length,
      scripts: document.scripts.length,
    }));
  }
  let cleanScripts;
  before(async () => {
    const { page } = await openReport(browser, join(scratch, 'day', 'report.html'));
    cleanScripts = (await inert(page)).scripts;
    await page.close();
  });

  test('a card whose /LOG holds entries named <!--.DAT and <SCRIPT>', async () => {
    // Shot 1 writes no file and the selection chooses "<!--.DAT"; an end-of-directory mark after
    // it hides "<SCRIPT>" until shot 2's file takes the mark's place, and then the scan reads on
    // to "<SCRIPT>", the last entry. So the page's data holds "<!--" and, later, "<SCRIPT>".
    const dir = join(scratch, 'hostile-card');
    const scenario = join(scratch, 'hostile-card.json');
    writeFileSync(scenario, JSON.stringify({
      duration: 700,
      pulser: { outcome: ['no-file', 'ok'] },
      radio: { test_shot: true },
      events: [{ at: 600, do: 'radio-ready' }],
      card: { contents: [{ dir: 'LOG' }, { file: 'LOG/AAAAAAAA.DAT', bytes: 300 }, { file: 'LOG/CCCCCCCC.DAT', bytes: 300 },
        { file: 'LOG/BBBBBBBB', bytes: 400 }] },
    }));
    execFileSync(program('SHOTLINK_SIM'), ['--scenario', scenario, '--duration', '0.001', '--out', join(dir, 'made'), '-q', '--no-progress']);
    const card = join(dir, 'card.img');
    const image = readFileSync(join(dir, 'made', 'card.img'));
    const entry = (name) => {
      const at = image.indexOf(name, 0, 'latin1');
      assert.ok(at >= 0 && image.indexOf(name, at + 1, 'latin1') < 0, `one directory entry ${name}`);
      return at;
    };
    image.write('<!--    DAT', entry('AAAAAAAADAT'), 'latin1');
    image.write('<SCRIPT>   ', entry('BBBBBBBB   '), 'latin1');
    image.fill(0, entry('CCCCCCCCDAT'), entry('CCCCCCCCDAT') + 32);
    writeFileSync(card, image);
    execFileSync(program('SHOTLINK_SIM'), ['--scenario', scenario, '--card', card, '--report', '--out', join(dir, 'run'), '-q', '--no-progress']);
    const whys = JSON.parse(readFileSync(join(dir, 'run', 'summary.json'), 'utf8')).ledger.map((s) => s.why);
    assert.deepEqual(whys, ['it wrote no file; the selection chose <!--.DAT (row 1)', 'the selection chose <SCRIPT> (row 2)']);

    const { page, problems } = await openReport(browser, join(dir, 'run', 'report.html'));
    assert.match(await page.textContent('#title'), /full build/);
    const shots = await page.textContent('#shots');
    assert.ok(shots.includes('the selection chose <!--.DAT'), shots);
    assert.ok(shots.includes('the selection chose <SCRIPT>'), shots);
    assert.ok(shots.includes('0:/LOG/<SCRIPT>') || (await page.textContent('#shots tr[data-shot="2"]')).includes('<SCRIPT>'));
    assert.deepEqual(await inert(page), { made: 0, scripts: cleanScripts });
    assert.deepEqual(problems, []);
    await page.close();
  });

  // A shot's kind and verdict are words of the ledger: shotlink-report refuses any other
  // (tests/system/report_tampered_test.cpp). The texts around them are free, and stay text.
  test('a run folder whose frame kinds, names and texts are markup', async () => {
    const dir = join(scratch, 'tampered');
    cpSync(join(scratch, 'day'), dir, { recursive: true });
    const kind = img('kind');
    const build = 'full <!-- <script>';
    const summary = JSON.parse(readFileSync(join(dir, 'summary.json'), 'utf8'));
    summary.build = build;
    const shot = summary.ledger[0];
    Object.assign(shot, { why: `<!-- ${img('why')} <script>` });
    shot.file.name = '<SCRIPT>';
    summary.faults = [{ t: 20, what: img('fault') }];
    summary.fault_count = 1;
    summary.power_ups[0].ended = img('power');
    summary.not_simulated = [img('not-simulated')];
    writeFileSync(join(dir, 'summary.json'), JSON.stringify(summary));
    const frames = readFileSync(join(dir, 'frames.jsonl'), 'utf8');
    writeFileSync(join(dir, 'frames.jsonl'), frames.replaceAll('"kind":"rts"', `"kind":${JSON.stringify(kind)}`));
    const line = `[   20.000000] ${img('console')} <!-- \u2028 <script> \u2029 &amp;`;
    writeFileSync(join(dir, 'console.log'), readFileSync(join(dir, 'console.log'), 'utf8') + line + '\n');
    execFileSync(program('SHOTLINK_REPORT'), [dir]);
    // The data goes into the page with none of these as themselves.
    const html = readFileSync(join(dir, 'report.html'), 'utf8');
    const from = html.indexOf('<script type="application/json" id="report-data">');
    const data = html.slice(html.indexOf('>', from) + 1, html.indexOf('</script>', from));
    assert.deepEqual(data.match(/[<>&\u2028\u2029]/g), null);

    const { page, problems } = await openReport(browser, join(dir, 'report.html'));
    assert.ok((await page.textContent('#title')).includes(`: ${build} build, 1.00 days`));
    assert.equal(await page.textContent('.result .status'), 'FAILED');
    assert.ok((await page.textContent('#reason')).includes(`driver misuse: ${img('fault')}`));
    assert.ok((await page.textContent('[data-fact="not simulated"]')).includes(img('not-simulated')));
    const row = await page.textContent('#shots tr[data-shot="1"]');
    for (const text of [shot.why, '<SCRIPT>']) assert.ok(row.includes(text), `${text} in ${row}`);
    // The timeline: the kind's lane label, the shot's mark, a console line's tooltip.
    assert.ok((await page.textContent('#timeline .vis-labelset')).includes(`frames: ${kind}`));
    await setWindow(page, 5, 35);
    assert.ok((await page.locator('#timeline .vis-item.shot').allTextContents()).includes('1 delivered'));
    await page.locator('#timeline .vis-item.shot').first().hover();
    await page.waitForSelector('.vis-tooltip', { state: 'visible' });
    assert.ok((await page.textContent('.vis-tooltip')).includes(shot.why));
    await setWindow(page, 19.9, 20.1);
    await page.locator('#timeline .vis-item.console .vis-dot').first().hover();
    await page.waitForFunction((l) => document.querySelector('.vis-tooltip')?.textContent.includes(l), line);
    assert.equal((await page.textContent('#hover')).trim(), line);
    assert.deepEqual(await inert(page), { made: 0, scripts: cleanScripts });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
