// The page of one shotlink campaign: what became of the shots of every build, from the
// summary the campaign wrote into #campaign-data. Every text from the data is set as text,
// never as markup.
'use strict';

(function () {
  const data = JSON.parse(document.getElementById('campaign-data').textContent);
  const SVG = 'http://www.w3.org/2000/svg';
  const builds = Object.keys(data.builds || {});

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function svg(tag, attrs, text) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function perThousand(r) {
    return r.per_thousand === null ? '-' : `${r.per_thousand} [${r.low}, ${r.high}]`;
  }
  function table(head, rows) {
    const t = el('table');
    const tr = el('tr');
    for (const h of head) tr.appendChild(el('th', {}, h));
    t.appendChild(tr);
    for (const row of rows) {
      const r = el('tr');
      for (const cell of row) {
        if (cell instanceof Node) {
          const td = el('td');
          td.appendChild(cell);
          r.appendChild(td);
        } else {
          r.appendChild(el('td', typeof cell === 'number' ? { class: 'n' } : {}, cell));
        }
      }
      t.appendChild(r);
    }
    return t;
  }

  // ---- header

  const failed = (data.failed_runs || 0) > 0;
  const result = document.getElementById('result');
  result.classList.add(failed ? 'failed' : 'ok');
  result.textContent = failed ? `FAILED: ${data.result}` : 'no shot lost';
  const facts = document.getElementById('facts');
  const fact = (name, value) => {
    facts.appendChild(el('dt', {}, name));
    facts.appendChild(el('dd', { 'data-fact': name }, value));
  };
  fact('campaign', data.campaign);
  if (data.description) fact('description', data.description);
  fact('days', `${data.days} of ${data.campaign_days}, ${data.day_seconds} virtual seconds each`);
  fact('seed', data.seed);
  fact('builds', builds.join(', '));
  const f = data.faults || {};
  fact('faults drawn', Object.entries(f).map(([k, v]) => `${k.replace(/_/g, ' ')} ${v}`).join(', '));

  // ---- the rate of each cause per build, with its interval

  const causes = [];
  for (const b of builds) {
    for (const c of Object.keys(data.builds[b].not_reached)) if (!causes.includes(c)) causes.push(c);
  }
  const rows = [];
  for (const c of causes) {
    for (const b of builds) {
      const r = data.builds[b].not_reached[c];
      if (r) rows.push({ cause: c, build: b, r });
    }
  }
  const rates = document.getElementById('rates');
  if (rows.length === 0) {
    rates.appendChild(el('p', { class: 'note' }, 'Every shot of every build reached the radio whole.'));
  } else {
    const top = Math.max(...rows.map((x) => x.r.high || 0), 1e-9);
    const left = 230;
    const width = 520;
    const rowH = 22;
    const height = rows.length * rowH + 30;
    const chart = svg('svg', { width: left + width + 330, height, role: 'img', id: 'rate-chart' });
    chart.appendChild(svg('line', { class: 'axis', x1: left, y1: 0, x2: left, y2: height - 24 }));
    rows.forEach((x, i) => {
      const y = i * rowH + 4;
      const g = svg('g', { class: 'rate', 'data-cause': x.cause, 'data-build': x.build });
      g.appendChild(svg('text', { x: left - 8, y: y + 13, 'text-anchor': 'end' }, `${x.cause} (${x.build})`));
      const w = ((x.r.per_thousand || 0) / top) * width;
      g.appendChild(svg('rect', { class: x.cause === 'lost' ? 'bar lost' : 'bar', x: left, y: y + 2, width: Math.max(w, 1), height: rowH - 8 }));
      const lo = left + ((x.r.low || 0) / top) * width;
      const hi = left + ((x.r.high || 0) / top) * width;
      const mid = y + rowH / 2 - 1;
      g.appendChild(svg('line', { class: 'whisker', x1: lo, y1: mid, x2: hi, y2: mid }));
      g.appendChild(svg('line', { class: 'whisker', x1: lo, y1: mid - 4, x2: lo, y2: mid + 4 }));
      g.appendChild(svg('line', { class: 'whisker', x1: hi, y1: mid - 4, x2: hi, y2: mid + 4 }));
      g.appendChild(svg('text', { x: left + width + 10, y: y + 13 }, `${perThousand(x.r)} (${x.r.shots} shots)`));
      g.appendChild(svg('title', {}, `${x.cause}, ${x.build} build: ${x.r.shots} shots, ${perThousand(x.r)} per thousand`));
      chart.appendChild(g);
    });
    chart.appendChild(svg('text', { x: left, y: height - 8 }, '0'));
    chart.appendChild(svg('text', { x: left + width, y: height - 8, 'text-anchor': 'end' }, `${Number(top.toPrecision(3))} per thousand`));
    rates.appendChild(chart);
  }

  // ---- each build in numbers

  const buildRows = builds.map((b) => {
    const x = data.builds[b];
    return [b, x.days, x.shots, perThousand(x.reached_whole),
      Object.entries(x.not_reached).map(([c, r]) => `${c} ${r.shots}`).join(', ') || 'none',
      x.not_reached_untold ? perThousand(x.not_reached_untold) : 'not known',
      x.lost_shots, x.days_aborted, x.days_with_misuse, x.days_with_mismatch];
  });
  document.getElementById('builds').appendChild(table(
    ['build', 'days', 'shots', 'reached whole, per thousand [95%]', 'not reached, by cause', 'not reached and the radio not told, per thousand',
      'lost', 'days the firmware stopped', 'days with misuse', 'days with a file unlike the card'], buildRows));

  // ---- the lost shots and the worst days, with their replay lines

  const code = (text) => el('code', {}, text);
  const lost = [];
  for (const b of builds) for (const l of data.builds[b].lost) lost.push([b, l.day, l.shot, l.why, code(l.replay)]);
  const lostDiv = document.getElementById('lost');
  if (lost.length === 0) lostDiv.appendChild(el('p', { class: 'note' }, 'No shot was lost: every shot reached the radio whole or the run shows why not.'));
  else lostDiv.appendChild(table(['build', 'day', 'shot', 'why', 'replay'], lost));

  const worst = [];
  for (const b of builds) for (const w of data.builds[b].worst_days) worst.push([b, w.day, w.shots, w.not_reached, code(w.replay)]);
  const worstDiv = document.getElementById('worst');
  if (worst.length === 0) worstDiv.appendChild(el('p', { class: 'note' }, 'No day had a shot that did not reach the radio whole.'));
  else worstDiv.appendChild(table(['build', 'day', 'shots', 'not reached whole', 'replay'], worst));

  window.shotlinkCampaign = { data };
})();
