// The report page of one shotlink run: the header, the timeline (vis-timeline), the wires of a
// picked moment as a timing diagram (WaveDrom) and the shot table, all from the data the report
// writer put into #report-data. Times in the data are virtual seconds from the start of the run;
// the timeline counts them as milliseconds of its own clock, which starts at 0.
'use strict';

(function () {
  const data = JSON.parse(document.getElementById('report-data').textContent);
  const duration = Math.max(data.virtual_seconds || 0, 0.001);

  const VERDICTS = ['delivered', 'partial', 'not-chosen', 'reported', 'ready-ended', 'dropped', 'cut-off', 'power-lost',
    'under-way', 'stuck', 'lost'];
  const VERDICT_TEXT = {
    delivered: 'delivered', partial: 'partial', 'not-chosen': 'not chosen', reported: 'reported',
    'ready-ended': 'ended by ready', dropped: 'dropped by the radio', 'cut-off': 'cut off', 'power-lost': 'power lost',
    'under-way': 'under way', stuck: 'stuck', lost: 'LOST',
  };
  // The lines in the order a reader looks for them: the radio's first.
  const LINE_ORDER = ['RADIO_READY', 'RADIO_BUSY', 'RADIO_WAKE', 'RADIO_READY_SIGNAL', 'RADIO_CS', 'SD_CS',
    'PULSER_FIRE', 'PULSER_DONE', 'LDO1', 'LDO2', 'LED1', 'LED2'];
  const LINE_MEANING = {
    RADIO_READY: 'ready line, high: not ready', RADIO_BUSY: 'busy line, high: busy', RADIO_WAKE: 'wake line',
    RADIO_READY_SIGNAL: 'ready signal', RADIO_CS: 'radio chip select, low: selected', SD_CS: 'card chip select, low: selected',
    PULSER_FIRE: 'pulser fire', PULSER_DONE: 'pulser done', LDO1: 'LDO1', LDO2: 'LDO2', LED1: 'LED1', LED2: 'LED2',
  };

  // ---- text

  // Every string of the data is text, never markup: the page puts it into elements as their
  // textContent, and gives the timeline elements made so (its labels, marks and tooltips) in
  // place of the HTML strings it would otherwise parse. Class names made from the data take
  // only the words the page knows.
  function textElement(text, className) {
    const el = document.createElement('div');
    if (className) el.className = className;
    el.textContent = text === null || text === undefined ? '' : String(text);
    return el;
  }
  function verdictClass(verdict) {
    return VERDICTS.includes(verdict) ? `verdict-${verdict}` : 'verdict-other';
  }
  function verdictText(verdict) {
    if (verdict === null || verdict === undefined) return '';
    return Object.hasOwn(VERDICT_TEXT, verdict) ? VERDICT_TEXT[verdict] : String(verdict);
  }
  function kindClass(kind) {
    return /^[a-z][a-z-]*$/.test(kind) ? `frames-${kind}` : 'frames-other';
  }
  function pad(n, width) {
    return String(n).padStart(width, '0');
  }
  // "13.000022 s", or "3d 04:05:06.000022" past a day.
  function formatSeconds(s) {
    if (s === null || s === undefined) {
      return '-';
    }
    if (duration < 86400 || s < 86400) {
      return s.toFixed(6) + ' s';
    }
    const whole = Math.floor(s);
    const frac = (s - whole).toFixed(6).slice(1);
    return `${Math.floor(whole / 86400)}d ${pad(Math.floor(whole / 3600) % 24, 2)}:${pad(Math.floor(whole / 60) % 60, 2)}:${pad(whole % 60, 2)}${frac}`;
  }
  function formatSpan(s) {
    if (s >= 86400) return (s / 86400).toFixed(2) + ' days';
    if (s >= 3600) return (s / 3600).toFixed(2) + ' h';
    if (s >= 60) return (s / 60).toFixed(2) + ' min';
    if (s >= 1) return s.toFixed(3) + ' s';
    if (s >= 1e-3) return (s * 1e3).toFixed(3) + ' ms';
    return (s * 1e6).toFixed(1) + ' µs';
  }
  // An exact time [seconds, nanoseconds] and an offset in nanoseconds, as "13.015582000 s".
  function exactText(t0, offsetNs) {
    let s = Number(t0[0]);
    let ns = Number(t0[1]) + offsetNs;
    s += Math.floor(ns / 1e9);
    ns %= 1e9;
    return `${s}.${pad(ns, 9)} s`;
  }
  function clockLabel(ms, withMs) {
    const total = Math.floor(ms / 1000);
    const text = `${pad(Math.floor(total / 3600) % 24, 2)}:${pad(Math.floor(total / 60) % 60, 2)}:${pad(total % 60, 2)}`;
    return withMs ? `${text}.${pad(Math.round(ms) % 1000, 3)}` : text;
  }
  function dayOf(ms) {
    return Math.floor(ms / 86400000) + 1;
  }

  // ---- the header

  function fact(label, value) {
    const dl = document.getElementById('facts');
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.textContent = value;
    dd.dataset.fact = label;
    dl.append(dt, dd);
  }

  function header() {
    document.title = `shotlink report: ${data.build} build, ${formatSpan(duration)}`;
    document.getElementById('title').textContent = `${data.program}: ${data.build} build, ${formatSpan(duration)} of virtual time`;
    // What reached the radio comes first; the result follows it.
    if (data.delivery && data.delivery.headline !== undefined) {
      document.getElementById('delivery').textContent = String(data.delivery.headline);
    }
    const result = document.getElementById('result');
    const status = document.createElement('span');
    status.className = 'status ' + (data.exit_status === 0 ? 'ok' : 'failed');
    status.textContent = data.result;
    const reason = document.createElement('span');
    reason.id = 'reason';
    reason.textContent = ` exit status ${data.exit_status}: ${data.reason}`;
    result.append(status, reason);

    if (data.shots) {
      const s = data.shots;
      fact('shots', `${s.started} started, ${s.completed} completed, ${s.timed_out} timed out, ${s.test} test`);
    }
    if (data.transfer_counts) {
      const t = data.transfer_counts;
      fact('transfers', `${t.complete} of ${t.total} complete, ${t.matching} matching the card, ${t.bytes} bytes delivered`);
    }
    if (data.frames) {
      const parts = Object.entries(data.frames).filter(([, n]) => n > 0).map(([k, n]) => `${n} ${k}`);
      fact('frames', parts.length ? parts.join(', ') : 'none');
    }
    if (data.shot_log_rows !== undefined) {
      fact('shot log', data.shot_log_rows === null ? 'unreadable' : `${data.shot_log_rows} rows in SHLOG.txt`);
    }
    fact('power-ups', String(data.power.length));
    fact('misuse', data.fault_count ? `${data.fault_count} driver fault(s), the first: ${data.faults[0].what}` : 'none');
    if (Array.isArray(data.not_simulated) && data.not_simulated.length) {
      fact('not simulated', data.not_simulated.join(', '));
    }
    if (data.extra && data.extra.replay) {
      fact('replay', data.extra.replay);
    }
    if (data.extra && Array.isArray(data.extra.violations) && data.extra.violations.length) {
      fact('violations', data.extra.violations.join('; '));
    }

    const verdicts = document.getElementById('verdicts');
    if (data.verdicts) {
      const label = document.createElement('span');
      label.textContent = 'shot ledger:';
      verdicts.append(label);
      const known = VERDICTS.concat(Object.keys(data.verdicts).filter((v) => !VERDICTS.includes(v)));
      for (const v of known) {
        const n = data.verdicts[v] || 0;
        if (n === 0 && v !== 'lost') {
          continue;
        }
        const chip = document.createElement('span');
        chip.className = `chip ${verdictClass(v)}`;
        chip.dataset.verdict = v;
        chip.textContent = verdictText(v);
        const count = document.createElement('b');
        count.textContent = String(n);
        chip.append(count);
        verdicts.append(chip);
      }
    } else {
      verdicts.textContent = 'This run has no shot ledger: the shots are shown by their frames, lines and console lines.';
    }
  }

  // ---- the timeline

  // The timeline slows down past a few hundred items a lane, so each lane draws at most about
  // LANE_MOST marks in view: where it has more, the marks of one kind that begin in one stretch
  // of time are drawn as one, with stretches of the report's resolution times 2, 4, 8, ... (the
  // finest that brings the lane within the limit). Zooming in takes them apart again.
  const LANE_MOST = 40;
  const groups = [];
  const lanes = new Map();  // group id -> { base: [items], levels: [[runs]], describe }
  let nextId = 1;
  function group(id, content, title, describe) {
    groups.push({ id, content, title: title || content, order: groups.length });
    lanes.set(id, { base: [], levels: [], describe: describe || describeMarks });
  }
  // An item of the lane `groupId`; `fields.n` is how many things it stands for (1 if not said).
  function item(groupId, from, to, fields) {
    const it = Object.assign({ id: nextId++, group: groupId, start: from * 1000, n: 1, bytes: 0 }, fields);
    if (to !== null && to !== undefined && to > from) {
      it.end = to * 1000;
      it.type = it.type || 'range';
    } else {
      it.type = it.type || 'point';
    }
    lanes.get(groupId).base.push(it);
    return it;
  }

  function describeMarks(run) {
    return `${run.n} marks from ${formatSeconds(run.from / 1000)} to ${formatSeconds(run.to / 1000)}`;
  }
  const ZOOM_IN = '(drawn as one at this zoom: zoom in to see them apart)';

  // Level k of a lane: runs of neighbours of one class that begin in one stretch of
  // resolution * 2^k (stretches counted from the start of the run).
  function runsOf(lane, k) {
    if (lane.levels[k]) {
      return lane.levels[k];
    }
    let runs;
    if (k === 0) {
      runs = lane.base.map((it, i) => ({ first: i, last: i, from: it.start, to: it.end === undefined ? it.start : it.end, className: it.className, n: it.n, bytes: it.bytes }));
    } else {
      const width = data.resolution * 1000 * 2 ** k;
      runs = [];
      for (const r of runsOf(lane, k - 1)) {
        const last = runs[runs.length - 1];
        if (last && last.className === r.className && Math.floor(r.from / width) === Math.floor(last.from / width)) {
          last.last = r.last;
          last.to = Math.max(last.to, r.to);
          last.n += r.n;
          last.bytes += r.bytes;
        } else {
          runs.push(Object.assign({}, r));
        }
      }
    }
    lane.levels[k] = runs;
    return runs;
  }

  function levelFor(lane, from, to) {
    for (let k = 0; ; k++) {
      const runs = runsOf(lane, k);
      let inView = 0;
      for (const r of runs) {
        if (r.to >= from && r.from <= to) inView++;
      }
      if (inView <= LANE_MOST || data.resolution * 1000 * 2 ** k > to - from || k > 60) {
        return k;
      }
    }
  }

  function itemOf(lane, id, k, run) {
    if (run.first === run.last) {
      return lane.base[run.first];
    }
    const members = lane.base.slice(run.first, run.last + 1);
    const it = {
      id: `${id}/${k}/${run.first}`, group: id, start: run.from, className: `${run.className} merged`,
      content: String(run.n), hover: `${lane.describe(run, members)}\n${ZOOM_IN}`, verdict: members[0].verdict,
    };
    if (run.to > run.from) {
      it.end = run.to;
      it.type = 'range';
    } else {
      it.type = 'point';
    }
    return it;
  }

  // Puts into the timeline what each lane draws of the visible range and a quarter of it on
  // either side (for panning), leaving in place what is drawn already.
  let onTimeline = new Set();
  function refresh(from, to) {
    const margin = (to - from) / 4;
    const wanted = new Map();
    for (const [id, lane] of lanes) {
      const k = levelFor(lane, from, to);
      for (const run of runsOf(lane, k)) {
        if (run.to >= from - margin && run.from <= to + margin) {
          const it = itemOf(lane, id, k, run);
          wanted.set(it.id, it);
        }
      }
    }
    itemSet.remove([...onTimeline].filter((id) => !wanted.has(id)));
    itemSet.add([...wanted.values()].filter((it) => !onTimeline.has(it.id)));
    onTimeline = new Set(wanted.keys());
  }

  function shotText(s) {
    const lines = [`shot ${s.shot} (${s.kind}): ${verdictText(s.verdict)}`];
    if (s.why) lines.push(s.why);
    lines.push(`fired ${formatSeconds(s.fired)}, completed ${formatSeconds(s.completed)} (${s.outcome})`);
    lines.push(s.file ? `file ${s.file.name}, ${s.file.bytes} bytes` : 'no file');
    lines.push(`completion taken ("vUrozer done") ${formatSeconds(s.taken)}`);
    lines.push(s.log_row ? `shot-log row ${s.log_row.row}: ${s.log_row.text}` : 'no shot-log row');
    for (const t of s.transfers || []) {
      lines.push(`transfer ${formatSeconds(t.started)} to ${formatSeconds(t.ended)}: ${t.bytes} bytes, ${t.complete ? 'complete' : 'incomplete'}, ${t.matches_card ? 'matches the card' : 'does not match the card'}`);
    }
    return lines.join('\n');
  }

  function buildItems() {
    // Power.
    group('power', 'power');
    let on = 0;
    for (const [start, end, index, ended] of data.power) {
      if (start > on) {
        item('power', on, start, { className: 'power-off', content: 'power off', hover: `power off from ${formatSeconds(on)} to ${formatSeconds(start)}` });
      }
      item('power', start, end, { className: 'power-on', content: `power-up ${index}`, hover: `power-up ${index}: ${formatSeconds(start)} to ${formatSeconds(end)}, ended: ${ended}` });
      on = end;
    }
    group('card', 'card');
    for (const [from, to] of data.card_out || []) {
      item('card', from, to, { className: 'card-out', content: 'out', hover: `card out of the slot from ${formatSeconds(from)} to ${formatSeconds(to)}` });
    }

    // Shots, from the ledger.
    if (data.ledger) {
      const shotsOf = (what) => (run, members) => {
        const numbers = members.filter((m) => m.shot !== undefined).map((m) => m.shot);
        const verdict = members[0].verdict;
        return `${run.n} ${what} of shots ${verdictText(verdict)} from ${formatSeconds(run.from / 1000)} to ${formatSeconds(run.to / 1000)}` +
          (numbers.length ? `: shot${numbers.length === 1 ? '' : 's'} ${numbers.slice(0, 30).join(', ')}${numbers.length > 30 ? ', ...' : ''}` : '');
      };
      group('shots', 'shots', 'each shot from its firing to its completion, coloured by its verdict', shotsOf('marks'));
      group('log', 'shot log', 'the shot-log row of each shot, at the completion the firmware took', shotsOf('rows'));
      group('transfers', 'transfers', 'each transfer of a shot file, coloured by the shot\'s verdict', shotsOf('transfers'));
      for (const s of data.shot_list) {
        const text = shotText(s);
        const end = s.completed !== null && s.completed !== undefined ? s.completed : null;
        item('shots', s.fired, end, {
          className: `shot ${verdictClass(s.verdict)}`, content: `${s.shot} ${verdictText(s.verdict)}`, hover: text,
          shot: s.shot, verdict: s.verdict,
        });
        if (s.log_row) {
          item('log', s.taken !== null && s.taken !== undefined ? s.taken : s.fired, null, {
            className: verdictClass(s.verdict), content: `row ${s.log_row.row}`, hover: text, shot: s.shot, verdict: s.verdict,
          });
        }
        for (const t of s.transfers || []) {
          item('transfers', t.started, t.ended, {
            className: `transfer ${verdictClass(s.verdict)}`, content: `${s.shot}: ${t.bytes} B`, hover: text, shot: s.shot, verdict: s.verdict,
          });
        }
      }
      for (const [from, to, verdict, count] of data.shot_bins) {
        item('shots', from, to, {
          className: `shot ${verdictClass(verdict)}`, content: `${count} ${verdictText(verdict)}`, n: count, verdict,
          hover: `${count} shots ${verdictText(verdict)} from ${formatSeconds(from)} to ${formatSeconds(to)} (counted together; the ledger in summary.json has each)`,
        });
      }
    }

    // Frames by kind.
    for (const [kind, lane] of Object.entries(data.frame_lanes)) {
      const id = `frames-${kind}`;
      group(id, `frames: ${kind}`, `the ${kind} frames`, (run) =>
        `${run.n} ${kind} frames, ${run.bytes} bytes to the radio, from ${formatSeconds(run.from / 1000)} to ${formatSeconds(run.to / 1000)}`);
      for (const [from, to, count, bytes] of lane) {
        item(id, from, to, {
          className: `frames ${kindClass(kind)}`, content: count > 1 ? String(count) : '', n: count, bytes,
          hover: `${count} ${kind} frame${count === 1 ? '' : 's'}, ${bytes} bytes to the radio, ${count === 1 ? `at ${formatSeconds(from)}` : `from ${formatSeconds(from)} to ${formatSeconds(to)}`}`,
        });
      }
    }

    // The lines.
    const names = Object.keys(data.line_lanes || {});
    names.sort((a, b) => LINE_ORDER.indexOf(a) - LINE_ORDER.indexOf(b));
    for (const name of names) {
      const id = `line-${name}`;
      group(id, name, LINE_MEANING[name] || name, (run, members) =>
        `${name} (${LINE_MEANING[name] || name}) high in ${members.length} stretches from ${formatSeconds(run.from / 1000)} to ${formatSeconds(run.to / 1000)}, ${run.bytes} edges`);
      for (const [from, to, count, edges] of data.line_lanes[name]) {
        item(id, from, to, {
          className: 'line-high', content: '', n: count, bytes: edges,
          hover: `${name} (${LINE_MEANING[name] || name}) high from ${formatSeconds(from)} to ${formatSeconds(to)}${edges > 2 ? `, ${edges} edges in this stretch` : ''}`,
        });
      }
    }

    // Console lines.
    const consoleText = (t, text) => `[${t.toFixed(6).padStart(12, ' ')}] ${text}`;
    group('console', 'console', 'the firmware\'s console lines; point at one to read it', (run, members) => {
      const lines = [];
      for (const m of members) {
        for (const l of m.lines) {
          if (lines.length < 12) lines.push(l);
        }
      }
      if (run.n > lines.length) {
        lines.push(`... and ${run.n - lines.length} more lines to ${formatSeconds(run.to / 1000)} (console.log has them all)`);
      }
      return lines.join('\n');
    });
    for (const [from, to, count, texts] of data.console) {
      const lines = texts.map(([t, text]) => consoleText(t, text));
      const hover = lines.concat(count > texts.length ? [`... and ${count - texts.length} more lines to ${formatSeconds(to)} (console.log has them all)`] : []);
      item('console', from, to, { className: 'console', content: count > 1 ? String(count) : '', hover: hover.join('\n'), n: count, lines });
    }

    if (data.wire_windows && data.wire_windows.length) {
      group('wires', 'wire detail', 'where the report kept the wires in full: click in one to see them');
      for (const [from, to, w] of data.wire_windows) {
        item('wires', from, to, { className: 'wire-window', content: '', hover: `wire activity ${formatSeconds(from)} to ${formatSeconds(to)} (window ${w}); click to see its wires` });
      }
    }
    if (data.faults && data.faults.length) {
      group('faults', 'misuse');
      for (const f of data.faults) {
        item('faults', f.t, null, { className: 'fault', content: '!', hover: `driver misuse at ${formatSeconds(f.t)}: ${f.what}` });
      }
    }
  }

  // The axis counts the run's own time: day 1 from its start, the time of day within it.
  function minorLabel(date, scale) {
    const ms = date.valueOf();
    if (ms < 0) return '';
    switch (scale) {
      case 'millisecond': return `.${pad(Math.round(ms) % 1000, 3)}`;
      case 'second': return clockLabel(ms, false).slice(3);
      case 'minute':
      case 'hour': return clockLabel(ms, false).slice(0, 5);
      default: return `day ${dayOf(ms)}`;
    }
  }
  function majorLabel(date, scale) {
    const ms = date.valueOf();
    if (ms < 0) return '';
    switch (scale) {
      case 'millisecond':
      case 'second': return `day ${dayOf(ms)} ${clockLabel(ms, false)}`;
      case 'minute':
      case 'hour': return `day ${dayOf(ms)}`;
      default: return '';
    }
  }

  let timeline = null;
  const itemSet = new vis.DataSet();
  function redrawItems() {
    const w = timeline.getWindow();
    refresh(w.start.valueOf(), w.end.valueOf());
  }
  function showRange() {
    const w = timeline.getWindow();
    const from = w.start.valueOf() / 1000;
    const to = w.end.valueOf() / 1000;
    document.getElementById('visible-range').textContent = `${formatSeconds(Math.max(from, 0))} to ${formatSeconds(to)} (${formatSpan(to - from)})`;
  }
  function showHover(text) {
    document.getElementById('hover').textContent = text;
  }

  function buildTimeline() {
    buildItems();
    for (const lane of lanes.values()) {
      lane.base.sort((a, b) => a.start - b.start);
    }
    const margin = duration * 0.02;
    refresh(-margin * 1000, (duration + margin) * 1000);
    timeline = new vis.Timeline(document.getElementById('timeline'), itemSet, new vis.DataSet(groups), {
      start: -margin * 1000,
      end: (duration + margin) * 1000,
      min: -margin * 1000,
      max: (duration + margin) * 1000,
      zoomMin: 1,
      zoomMax: (duration + 2 * margin) * 1000,
      moment: (date) => vis.moment(date).utc(),
      format: { minorLabels: minorLabel, majorLabels: majorLabel },
      showCurrentTime: false,
      orientation: 'top',
      stack: true,
      margin: { item: { horizontal: 2, vertical: 2 }, axis: 4 },
      // Labels, marks and tooltips as text (textElement), never as the HTML the timeline parses
      // a string as.
      template: (it) => textElement(it.content),
      groupTemplate: (g) => textElement(g.content),
      tooltip: { followMouse: true, delay: 150, template: (it) => (it.hover ? textElement(it.hover, 'tip') : '') },
      maxHeight: Math.max(420, window.innerHeight - 260),
      verticalScroll: true,
      groupOrder: 'order',
      selectable: true,
    });
    timeline.on('rangechange', showRange);
    // The timeline shows itself at its first redraw after its first range change.
    timeline.on('rangechanged', () => {
      showRange();
      redrawItems();
      timeline.redraw();
    });
    timeline.on('itemover', (props) => {
      const it = itemSet.get(props.item);
      if (it && it.hover) {
        showHover(it.hover);
      }
    });
    timeline.on('click', (props) => {
      if (props.time && props.what !== 'axis' && props.what !== 'group-label') {
        pick(props.time.valueOf() / 1000);
      }
    });
    document.getElementById('zoom-in').addEventListener('click', () => timeline.zoomIn(0.5));
    document.getElementById('zoom-out').addEventListener('click', () => timeline.zoomOut(0.5));
    document.getElementById('zoom-fit').addEventListener('click', () => timeline.setWindow(-margin * 1000, (duration + margin) * 1000, { animation: false }));
    showRange();
  }

  // ---- the wires of a picked moment

  const pieces = (data.pieces || []).map((p) => Object.assign(p, { from: p.t0[0] + p.t0[1] / 1e9 }));
  pieces.sort((a, b) => a.from - b.from);
  const lineNames = data.line_names || [];
  const CS_LINE = lineNames.indexOf('RADIO_CS');
  const MOST_BYTES = 8;       // SPI bytes a diagram shows at once
  const MOST_ATOMS = 32;      // bytes and edges
  let shown = null;           // { piece, first, count }
  const back = [];            // where "later" came from, for "earlier"


  // A piece's events one by one: every GPIO edge, and every SPI byte with its bit time.
  function atomsOf(piece) {
    if (piece.atoms) {
      return piece.atoms;
    }
    const atoms = [];
    for (const e of piece.ev) {
      // Numbers only: what the diagram shows of the wires is drawn from numbers (WaveDrom
      // takes its labels as markup).
      if (e.length === 3) {
        atoms.push({ at: Number(e[0]), line: Number(e[1]), level: Number(e[2]) });
      } else {
        const at = Number(e[0]);
        const bit = Number(e[1]);
        const mosi = String(e[2]);
        const miso = String(e[3]);
        for (let i = 0; i < mosi.length / 2; i++) {
          atoms.push({ at: at + i * 8 * bit, bit, mosi: parseInt(mosi.substr(2 * i, 2), 16), miso: parseInt(miso.substr(2 * i, 2), 16) });
        }
      }
    }
    piece.atoms = atoms;
    return atoms;
  }

  function findPiece(t) {
    let best = null;
    let bestDistance = Infinity;
    for (const p of pieces) {
      const to = p.from + p.end / 1e9;
      const distance = t < p.from ? p.from - t : t > to ? t - to : 0;
      if (distance < bestDistance) {
        best = p;
        bestDistance = distance;
      }
    }
    return { piece: best, distance: bestDistance };
  }

  let marker = null;
  function pick(t) {
    document.getElementById('pick-time').value = t.toFixed(6);
    if (timeline) {
      if (marker === null) {
        marker = timeline.addCustomTime(t * 1000, 'picked');
      } else {
        timeline.setCustomTime(t * 1000, 'picked');
      }
    }
    const note = document.getElementById('wires-note');
    const { piece, distance } = findPiece(t);
    if (!piece) {
      note.className = 'note warn';
      note.textContent = data.wires_recorded
        ? 'The wires were quiet for the whole run: there is nothing to draw.'
        : 'This run kept no wire detail (wires.jsonl is missing): run shotlink-sim with --report.';
      document.getElementById('wave-0').replaceChildren();
      return;
    }
    const atoms = atomsOf(piece);
    const offset = (t - piece.from) * 1e9;
    let at = atoms.findIndex((a) => a.at >= offset);
    if (at < 0) at = atoms.length - 1;
    if (distance > 0) {
      note.className = 'note warn';
      note.textContent = `No wire detail was kept at ${formatSeconds(t)}: the report keeps the wires in full only in bounded pieces (see the end of the page). The nearest piece is ${formatSpan(distance)} away. For every wire at that moment, run shotlink-sim again with --trace-from and --trace-to around it.`;
    } else {
      note.className = 'note';
      note.textContent = `The wires as the board drove them around ${formatSeconds(t)} (piece "${piece.part}" of window ${piece.w}).`;
    }
    // The picked event a little way into the view.
    back.length = 0;
    draw(piece, Math.max(0, at - Math.floor(MOST_ATOMS / 4)));
  }

  function draw(piece, first) {
    const atoms = atomsOf(piece);
    first = Math.max(0, Math.min(first, atoms.length - 1));
    let count = 0;
    let bytes = 0;
    while (first + count < atoms.length && count < MOST_ATOMS) {
      if (atoms[first + count].bit !== undefined) {
        if (bytes === MOST_BYTES) break;
        bytes++;
      }
      count++;
    }
    shown = { piece, first, count };
    renderWave(piece, atoms, first, count);
  }

  // One column a half bit; idle stretches of up to four half bits as they are, longer ones as a
  // gap marked with their length.
  function renderWave(piece, atoms, first, count) {
    let levels = piece.lv;
    for (let i = 0; i < first; i++) {
      const a = atoms[i];
      if (a.line !== undefined) {
        levels = a.level ? levels | (1 << a.line) : levels & ~(1 << a.line);
      }
    }
    let mosiLevel = 0;
    let misoLevel = 0;
    const half = (atoms.find((a) => a.bit !== undefined) || { bit: 1000 }).bit / 2;
    const cols = [];  // { t, levels, sclk, mosi, miso, gap, mosiByte, misoByte, label }
    const push = (c) => cols.push(Object.assign({ levels, sclk: 0, mosi: mosiLevel, miso: misoLevel }, c));
    const start = atoms[first].at;
    let cursor = start;
    push({ t: start, label: '0' });
    for (let i = first; i < first + count; i++) {
      const a = atoms[i];
      const gap = a.at - cursor;
      if (gap > 4 * half) {
        push({ t: cursor, gap: formatSpan(gap / 1e9) });
      } else if (gap > 0) {
        for (let k = 0; k < Math.ceil(gap / half); k++) push({ t: cursor + k * half });
      }
      if (a.line !== undefined) {
        levels = a.level ? levels | (1 << a.line) : levels & ~(1 << a.line);
        if (a.at < cursor) {
          // An edge inside the byte just drawn: from its half bit on.
          for (const c of cols) {
            if (c.t + half > a.at) c.levels = a.level ? c.levels | (1 << a.line) : c.levels & ~(1 << a.line);
          }
        } else {
          push({ t: a.at, label: `+${((a.at - start) / 1000).toFixed(1)}` });
        }
        cursor = Math.max(cursor, a.at);
        continue;
      }
      const bitHalf = a.bit / 2;
      for (let b = 7; b >= 0; b--) {
        mosiLevel = (a.mosi >> b) & 1;
        misoLevel = (a.miso >> b) & 1;
        const t = a.at + (7 - b) * a.bit;
        const c = { t, sclk: 0, mosi: mosiLevel, miso: misoLevel, inByte: true };
        if (b === 7) {
          c.mosiByte = a.mosi.toString(16).padStart(2, '0');
          c.misoByte = a.miso.toString(16).padStart(2, '0');
          c.label = `+${((a.at - start) / 1000).toFixed(1)}`;
        }
        push(c);
        push({ t: t + bitHalf, sclk: 1, mosi: mosiLevel, miso: misoLevel, inByte: true });
      }
      cursor = a.at + 8 * a.bit;
    }
    push({ t: cursor });
    push({ t: cursor + half });

    // A wire's levels: a digit where it changes, '.' while it holds, '|' for a folded gap.
    const bitLane = (value) => {
      let last = null;
      return cols.map((c) => {
        if (c.gap) return '|';
        const v = value(c);
        const ch = v === last ? '.' : String(v);
        last = v;
        return ch;
      }).join('');
    };
    // A byte lane: each byte a box with its value in hex, 'x' between bytes.
    const dataLane = (key) => {
      const labels = [];
      let last = null;  // 'byte' or 'idle'
      const wave = cols.map((c) => {
        if (c.gap) return '|';
        if (c[key] !== undefined) {
          labels.push(c[key]);
          last = 'byte';
          return '=';
        }
        if (c.inByte) return '.';
        const ch = last === 'idle' ? '.' : 'x';
        last = 'idle';
        return ch;
      }).join('');
      return { wave, data: labels };
    };
    const lineLane = (index) => bitLane((c) => (c.levels >> index) & 1);
    const labels = [];
    const timeWave = cols.map((c, i) => {
      if (c.gap) return '|';
      if (c.label !== undefined && (i === 0 || c.label !== cols[i - 1].label)) {
        labels.push(c.label);
        return '=';
      }
      return '.';
    }).join('');
    const gaps = cols.filter((c) => c.gap).map((c) => c.gap);

    const gpio = [];
    for (const name of LINE_ORDER) {
      const index = lineNames.indexOf(name);
      if (index >= 0 && index !== CS_LINE) {
        gpio.push({ name, wave: lineLane(index) });
      }
    }
    const mosi = dataLane('mosiByte');
    const miso = dataLane('misoByte');
    const source = {
      signal: [
        { name: 't (µs)', wave: timeWave, data: labels },
        {},
        ['SPI',
          { name: 'SPI_CS', wave: CS_LINE >= 0 ? lineLane(CS_LINE) : 'x' },
          { name: 'SPI_SCLK', wave: bitLane((c) => c.sclk) },
          { name: 'SPI_MOSI', wave: bitLane((c) => c.mosi) },
          { name: 'MOSI bytes', wave: mosi.wave, data: mosi.data },
          { name: 'SPI_MISO', wave: bitLane((c) => c.miso) },
          { name: 'MISO bytes', wave: miso.wave, data: miso.data }],
        {},
        ['GPIO'].concat(gpio),
      ],
      config: { hscale: 1, skin: 'narrow' },
      head: { text: `${exactText(piece.t0, start)} to ${exactText(piece.t0, cursor)}` },
      foot: { text: gaps.length ? `each | folds an idle stretch (${gaps.join(', ')}); otherwise one column is half a bit` : 'one column is half a bit' },
    };
    const target = document.getElementById('wave-0');
    target.replaceChildren();
    WaveDrom.RenderWaveForm(0, source, 'wave-');
    target.dataset.mosi = mosi.data.join(' ');
    target.dataset.miso = miso.data.join(' ');
    document.getElementById('wires-where').textContent =
      `${exactText(piece.t0, start)} to ${exactText(piece.t0, cursor)}: ${mosi.data.length} bytes each way, ${count - mosi.data.length} edges`;
  }

  function move(direction) {
    if (!shown) return;
    const { piece, first, count } = shown;
    if (direction > 0) {
      if (first + count >= atomsOf(piece).length) return;
      back.push(first);
      draw(piece, first + count);
    } else {
      draw(piece, back.length ? back.pop() : Math.max(0, first - count));
    }
  }

  // ---- the shot table

  function shotTable() {
    const box = document.getElementById('shots');
    if (!data.ledger) {
      box.textContent = 'This run has no shot ledger. ';
      if (Array.isArray(data.transfers) && data.transfers.length) {
        box.textContent += 'The files the radio received: ' + data.transfers.map((t) =>
          `${t.file} (${t.bytes} bytes, ${t.complete ? 'complete' : 'incomplete'}${t.complete ? (t.matches_card ? ', matches the card' : ', DOES NOT match the card') : ''})`).join('; ') +
          (data.transfer_counts.total > data.transfers.length ? `; and ${data.transfer_counts.total - data.transfers.length} more (summary.json has them all).` : '.');
      }
      return;
    }
    const table = document.createElement('table');
    table.className = 'shots';
    const head = table.createTHead().insertRow();
    for (const h of ['shot', 'kind', 'fired', 'completed', 'outcome', 'file', 'taken', 'log row', 'transfers', 'verdict',
      'reached', 'told', 'why']) {
      const th = document.createElement('th');
      th.textContent = h;
      head.append(th);
    }
    const body = table.createTBody();
    for (const s of data.shot_list) {
      const row = body.insertRow();
      row.dataset.shot = s.shot;
      row.dataset.verdict = s.verdict;
      const cells = [
        [String(s.shot), 'num'], [s.kind], [formatSeconds(s.fired), 'num'], [formatSeconds(s.completed), 'num'], [s.outcome],
        [s.file ? `${s.file.name} (${s.file.bytes} B)` : '-'], [formatSeconds(s.taken), 'num'],
        [s.log_row ? String(s.log_row.row) : '-', 'num'],
        [(s.transfers || []).map((t) => `${t.bytes} B ${t.complete ? (t.matches_card ? 'whole' : 'whole, differs') : 'cut'}`).join(', ') || '-'],
      ];
      for (const [text, cls] of cells) {
        const td = row.insertCell();
        td.textContent = text;
        if (cls) td.className = cls;
      }
      const verdict = row.insertCell();
      verdict.className = `verdict ${verdictClass(s.verdict)}`;
      verdict.textContent = verdictText(s.verdict);
      row.insertCell().textContent = s.reached === undefined ? '' : String(s.reached);
      row.insertCell().textContent = s.told === undefined ? '' : (s.told ? 'yes' : 'no');
      row.insertCell().textContent = s.why || '';
      row.addEventListener('click', () => {
        const end = Math.max(s.fired + 1, ...(s.transfers || []).map((t) => t.ended || 0), s.completed || 0);
        const margin = (end - s.fired) * 0.2 + 0.5;
        timeline.setWindow((s.fired - margin) * 1000, (end + margin) * 1000);
      });
    }
    box.append(table);
    if (data.shot_bins.length) {
      const p = document.createElement('p');
      p.className = 'note';
      const n = data.shot_bins.reduce((sum, b) => sum + b[3], 0);
      p.textContent = `${n} more shots are counted together on the timeline, not listed here (summary.json's ledger has each).`;
      box.append(p);
    }
  }

  function notes() {
    const list = document.getElementById('notes');
    const lines = [
      `The timeline draws the whole run, ${formatSpan(duration)}. The report holds at most about ${Math.round(duration / data.resolution)} marks a lane: things of a lane closer together than ${formatSpan(data.resolution)} are one mark. In view, a lane draws at most about ${LANE_MOST} marks: where it has more, those that begin in one stretch of time are drawn as one, labelled with their count; zooming in takes them apart.`,
    ].concat(data.notes || []);
    if (!data.wires_recorded) {
      lines.push('This run kept no wire log (wires.jsonl): the lines and the wires are not shown.');
    }
    for (const text of lines) {
      const li = document.createElement('li');
      li.textContent = text;
      list.append(li);
    }
  }

  header();
  buildTimeline();
  shotTable();
  notes();
  document.getElementById('pick-go').addEventListener('click', () => {
    const t = parseFloat(document.getElementById('pick-time').value);
    if (Number.isFinite(t)) pick(t);
  });
  document.getElementById('pick-time').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') document.getElementById('pick-go').click();
  });
  document.getElementById('wires-earlier').addEventListener('click', () => move(-1));
  document.getElementById('wires-later').addEventListener('click', () => move(1));

  // For the tests: the timeline, what it holds, and the redrawing of its items for its range.
  window.shotlinkReport = { data, timeline, items: itemSet, pick, redrawItems };
})();
