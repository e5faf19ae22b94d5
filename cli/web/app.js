// The page of `ferrox serve`: one panel per instrument, a card per channel,
// live plots of the runs this server started, kept up to date by the
// server's event stream (/events). Everything that changes something is a
// POST carrying the token the server put in the page.
//
// The page keeps every point it received (state.data); the plots thin them
// for drawing only. The DOM of a panel is built once; its cards are redrawn
// when the panel changes, its form and plots stay (a redraw once a second
// must not take the focus from a field being typed in).
"use strict";

const token = document.querySelector('meta[name="ferrox-token"]').content;
const state = {
  instruments: new Map(),  // address -> its latest panel (from the events)
  schema: null,            // the technique schema (also at /api/schema)
  data: new Map(),         // "address/channel" -> {run, technique, rows}: every point of a run this server started
  panels: new Map(),       // address -> the panel's DOM: {section, title, status, grid, form, plots}
  plots: new Map(),        // "address/channel" -> {run, box, charts, drawn}
  snapshots: 0,            // snapshots received: more than one after the page fell behind
};
// What the browser test reads (the page's data, not what it drew).
window.ferrox = state;

// At most this many points of one series are drawn; the data keeps them all.
const kDrawnPerSeries = 3000;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function fmt(v, unit) {
  if (typeof v !== "number" || !isFinite(v)) return "–";
  const a = Math.abs(v);
  if (a === 0) return "0 " + unit;
  const prefixes = [[1, ""], [1e-3, "m"], [1e-6, "µ"], [1e-9, "n"], [1e-12, "p"]];
  for (const [scale, p] of prefixes)
    if (a >= scale || scale === 1e-12) return (v / scale).toPrecision(4) + " " + p + unit;
  return v + " " + unit;
}

async function post(path, body) {
  const res = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Ferrox-Token": token },
    body: JSON.stringify(body),
  });
  const answer = await res.json().catch(() => ({ error: "HTTP " + res.status }));
  if (!res.ok) throw new Error(answer.error || "HTTP " + res.status);
  return answer;
}

function techniqueOf(name) {
  return state.schema ? state.schema.techniques.find((t) => t.name === name) : undefined;
}

// ------------------------------------------------------------ confirmations

// The dialog that asks before something is done to a channel. A channel whose
// run is marked needs its owner named and the run's id typed back (the
// stronger confirmation); `act` gets what was typed.
function confirmAction(what, address, ch, act) {
  const dialog = document.getElementById("confirm");
  const text = document.getElementById("confirm-text");
  document.getElementById("confirm-ok").textContent = what.button;
  text.textContent = "";
  let typed = null;
  if (ch.owner) {
    const ours = ch.served && ch.served.run === ch.owner.run;
    text.append("Channel " + ch.channel + " of " + address + " runs " + ch.owner.description +
                ". " + (ours ? "This server started it from a page." : what.consequence) +
                " Type the run's id (" + ch.owner.run + ") to confirm:");
    typed = el("input");
    typed.id = "confirm-run";
    typed.autocomplete = "off";
    text.append(el("br"), typed);
  } else {
    text.append(what.question + " channel " + ch.channel + " of " + address + "?" +
                (what.unmarked ? " " + what.unmarked : ""));
  }
  dialog.onclose = async () => {
    if (dialog.returnValue !== "ok") return;
    if (typed && typed.value.trim() !== ch.owner.run) {
      alert("The run's id does not match: nothing was done.");
      return;
    }
    try {
      await act(typed ? typed.value.trim() : "");
    } catch (e) {
      alert(what.failed + " channel " + ch.channel + " failed: " + e.message);
    }
  };
  dialog.returnValue = "";
  dialog.showModal();
}

function confirmStop(address, ch) {
  confirmAction({ button: "Stop", question: "Stop", failed: "Stopping",
                  consequence: "Stopping it ends that program's measurement." },
                address, ch,
                () => post("/api/stop", { instrument: address, channel: ch.channel }));
}

// Taking over: from then on this server reads the channel's points (into a
// CSV of its own, plotted here); the program that started the run gets none.
function confirmTakeover(address, ch) {
  confirmAction({ button: "Take over", question: "Take over", failed: "Taking over",
                  consequence: "Taking it over makes this server read its points: that program " +
                               "gets none from now on.",
                  unmarked: "Whoever runs it is not known (the run is not marked); from now on " +
                            "this server reads its points and that program gets none." },
                address, ch,
                (run) => post("/api/takeover", { instrument: address, channel: ch.channel, run }));
}

// ------------------------------------------------------------ cards

// A channel's card, built once and brought up to date in place: a card
// rebuilt under the pointer would lose a click. The line about its run and
// its buttons are built again only when what they show changes.
function channelCard(address, c) {
  const card = el("div", "ch");
  card.dataset.channel = c;
  const head = el("div", "head");
  const stateText = el("span", "state");
  head.append(el("span", "", "Channel " + c), stateText);
  const fw = el("div", "fw");
  const values = el("div", "values");
  const mem = el("div", "mem");
  const fill = el("div");
  mem.append(fill);
  const run = el("div");
  const buttons = el("div", "buttons");
  card.append(head, fw, values, mem, run, buttons);
  let shown = "";
  card.update = (ch) => {
    card.className = "ch" + (ch.running ? " running" : "");
    stateText.textContent = ch.state;
    fw.textContent = ch.firmware + " " + ch.firmwareVersion + ", " + ch.board;
    values.textContent = "Ewe " + fmt(ch.ewe, "V") + "   I " + fmt(ch.i, "A");
    const frac = ch.memorySize > 0 ? ch.memoryFilled / ch.memorySize : 0;
    fill.style.width = Math.min(100, 100 * frac).toFixed(1) + "%";
    mem.title = "memory: " + ch.memoryFilled + " of " + ch.memorySize + " bytes";
    // The points this page holds of the run (of every technique of a
    // sequence), else what the server counted.
    let n = 0, held = false;
    for (const d of state.data.values())
      if (ch.served && d.address === address && d.channel === c && d.run === ch.served.run) {
        n += d.rows.length;
        held = true;
      }
    if (ch.served && !held) n = ch.served.points;
    const what = JSON.stringify([ch.running, ch.served, ch.owner, n]);
    if (what === shown) return;
    shown = what;
    run.textContent = "";
    run.className = "";
    if (ch.served) {
      run.className = "served";
      run.append(ch.served.technique + ": " + n + " points" + (ch.served.finished ? ", ended " : " "));
      // A CSV per technique that records points, numbered from 1 in a
      // sequence as `ferrox run` numbers its files.
      const steps = ch.served.steps || [ch.served.technique];
      steps.forEach((t, k) => {
        const info = techniqueOf(t);
        if (steps.length > 1 && info && info.columns.length === 0) return;
        const csv = el("a", "", steps.length > 1 ? "CSV " + (k + 1) + " " : "CSV");
        csv.href = "/api/csv?instrument=" + encodeURIComponent(address) + "&channel=" + c +
                   (steps.length > 1 ? "&step=" + (k + 1) : "");
        csv.download = "ch" + c + (steps.length > 1 ? "-" + (k + 1) : "") + "-" + t + ".csv";
        csv.title = t;
        run.append(csv);
      });
    } else if (ch.owner) {
      run.className = "owner";
      run.textContent = (ch.running ? "runs " : "last ran ") + ch.owner.description;
    }
    buttons.textContent = "";
    if (ch.running) {
      const stop = el("button", "danger", "Stop…");
      stop.onclick = () => confirmStop(address, ch);
      buttons.append(stop);
      if (!ch.served || ch.served.finished) {
        const take = el("button", "takeover", "Take over…");
        take.onclick = () => confirmTakeover(address, ch);
        buttons.append(take);
      }
    }
  };
  return card;
}

// ------------------------------------------------------------ the start form

// A number written as the command writes it: the shortest text that reads
// back as the same double, fixed or scientific (exponent of at least two
// digits) whichever is shorter.
function num(v) {
  if (!isFinite(v)) return isNaN(v) ? "nan" : v > 0 ? "inf" : "-inf";
  if (v === 0) return Object.is(v, -0) ? "-0" : "0";
  const [mant, exp] = v.toExponential().split("e");
  const e = Number(exp);
  const sci = mant + "e" + (e < 0 ? "-" : "+") + String(Math.abs(e)).padStart(2, "0");
  const neg = mant.startsWith("-");
  const digits = mant.replace("-", "").replace(".", "");
  let fixed;
  if (e >= digits.length - 1) fixed = digits + "0".repeat(e - digits.length + 1);
  else if (e >= 0) fixed = digits.slice(0, e + 1) + "." + digits.slice(e + 1);
  else fixed = "0." + "0".repeat(-e - 1) + digits;
  fixed = (neg ? "-" : "") + fixed;
  return fixed.length <= sci.length ? fixed : sci;
}

// What the server (and `ferrox run`) says of a value of a parameter, or ""
// when it takes it: the page refuses it first with the same message.
function checkValue(t, prm, index, text, position = "") {
  const context = t.name + position + " parameter " + prm.label + (prm.length > 1 ? "[" + index + "]" : "");
  const wants = prm.type === "int" ? "an int (a whole number)"
              : prm.type === "bool" ? "a bool (true, false, 1 or 0)" : "a single (a number)";
  if (prm.type === "bool") return "";
  const s = text.trim() === text ? text : null;
  const d = s !== null && /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s) ? Number(s) : NaN;
  if (!isFinite(d) || (prm.type === "int" && d !== Math.floor(d)))
    return context + ": is " + wants + ", not \"" + text + "\"";
  if (prm.type === "int" && (d < -2147483648 || d > 2147483647))
    return context + ": " + num(d) + " does not fit in an int";
  if (prm.type === "single" && Math.abs(d) > 3.4028234663852886e38)
    return context + ": " + num(d) + " does not fit in a single";
  if ((prm.min !== undefined && d < prm.min) || (prm.max !== undefined && d > prm.max)) {
    const unit = prm.unit ? " " + prm.unit : "";
    return context + ": " + num(d) + unit + " is outside " +
           (prm.min !== undefined ? num(prm.min) : "-inf") + " .. " +
           (prm.max !== undefined ? num(prm.max) : "inf") + unit;
  }
  return "";
}


// The form that starts a technique: its parameters with their unit, default
// and range from the schema. The browser refuses a value out of range first;
// the server checks again and its message is shown. Built once per panel;
// update() refreshes the free channels.
function startForm(address) {
  const keep = { channel: "", technique: "CV", values: {} };
  const form = el("form", "start");
  const chSel = el("select");
  chSel.name = "channel";
  chSel.onchange = () => { keep.channel = chSel.value; };
  const tSel = el("select");
  tSel.name = "technique";
  // Every technique: one that records no point (LOOP) runs in a sequence.
  const techniques = state.schema ? state.schema.techniques : [];
  // The techniques added before the one in the form: {technique, values}.
  const sequence = [];
  const seqView = el("div", "sequence");
  for (const t of techniques) {
    const o = el("option", "", t.name + " — " + t.title);
    o.value = t.name;
    tSel.append(o);
  }
  tSel.value = keep.technique;
  const params = el("div", "params");
  const message = el("div", "message");
  const fill = () => {
    params.textContent = "";
    const t = techniques.find((x) => x.name === tSel.value);
    if (!t) return;
    for (const prm of t.params) {
      // An array's first elements (steps); the others keep their defaults.
      for (let k = 0; k < prm.length && k < 3; ++k) {
        const key = prm.length > 1 ? prm.label + "[" + k + "]" : prm.label;
        const label = el("label", "", key + (prm.unit ? " (" + prm.unit + ")" : ""));
        const input = el("input");
        input.name = key;
        const def = Array.isArray(prm.default) ? prm.default[k] : prm.default;
        if (prm.type === "bool") {
          input.type = "checkbox";
          input.checked = def === true || def === 1;
        } else {
          input.type = "number";
          input.step = prm.type === "int" ? "1" : "any";
          if (prm.min !== undefined) input.min = prm.min;
          if (prm.max !== undefined) input.max = prm.max;
          input.value = def;
          input.title = prm.meaning + (prm.min !== undefined ? " (" + prm.min + " .. " + prm.max + ")" : "");
        }
        input.dataset.label = prm.label;
        input.dataset.index = k;
        label.append(input);
        params.append(label);
      }
    }
  };
  tSel.onchange = () => { keep.technique = tSel.value; fill(); };
  fill();
  const go = el("button", "", "Start");
  go.type = "submit";
  // A sequence: the technique in the form is added, and the form takes the
  // next one; Start runs them all, one after the other, in one experiment.
  const add = el("button", "add", "Then…");
  add.type = "button";
  add.title = "add this technique to a sequence and choose the next one";
  const clear = el("button", "clear", "Clear the sequence");
  clear.type = "button";
  const valuesOf = () => {
    const values = {};
    for (const input of params.querySelectorAll("input"))
      values[input.name] = input.type === "checkbox" ? input.checked : input.value;
    return values;
  };
  const showSequence = () => {
    seqView.textContent = "";
    clear.hidden = sequence.length === 0;
    if (sequence.length === 0) return;
    seqView.append("Sequence: " + sequence.map((s, k) => k + 1 + ". " + s.technique).join(" → ") +
                   " → " + (sequence.length + 1) + ". the technique below ", clear);
  };
  add.onclick = () => {
    sequence.push({ technique: tSel.value, values: valuesOf() });
    message.textContent = "";
    showSequence();
  };
  clear.onclick = () => {
    sequence.length = 0;
    showSequence();
  };
  showSequence();
  form.append(el("span", "", "Start "), tSel, el("span", "", " on "), chSel, go, add, seqView, params, message);
  // The page says what is wrong itself, in the words of the server (which
  // names a technique's place in a sequence).
  form.noValidate = true;
  form.onsubmit = async (e) => {
    e.preventDefault();
    const steps = [...sequence, { technique: tSel.value, values: valuesOf() }];
    for (const [k, step] of steps.entries()) {
      const t = techniques.find((x) => x.name === step.technique);
      const position = steps.length > 1 ? " (technique " + (k + 1) + " of " + steps.length + ")" : "";
      for (const [name, value] of Object.entries(step.values)) {
        const label = name.replace(/\[\d+\]$/, "");
        const index = name === label ? 0 : Number(name.slice(label.length + 1, -1));
        const prm = t.params.find((x) => x.label === label);
        const why = typeof value === "boolean" ? "" : checkValue(t, prm, index, value, position);
        if (why) {
          message.textContent = why;
          if (k === steps.length - 1) params.querySelector(`input[name="${name}"]`).focus();
          return;
        }
      }
    }
    message.textContent = "";
    const body = { instrument: address, channel: Number(chSel.value) };
    if (steps.length === 1) Object.assign(body, { technique: steps[0].technique, params: steps[0].values });
    else body.steps = steps.map((s) => ({ technique: s.technique, params: s.values }));
    try {
      await post("/api/start", body);
      sequence.length = 0;
      showSequence();
    } catch (err) {
      message.textContent = err.message;
    }
  };
  form.update = (p) => {
    const free = p.channels.filter((ch) => !ch.running).map((ch) => String(ch.channel));
    const shown = Array.from(chSel.options, (o) => o.value);
    if (free.join() !== shown.join()) {
      chSel.textContent = "";
      for (const c of free) {
        const o = el("option", "", "channel " + c);
        o.value = c;
        chSel.append(o);
      }
      if (free.includes(keep.channel)) chSel.value = keep.channel;
    }
  };
  return form;
}

// ------------------------------------------------------------ plots

// Every n-th point of a series so that at most `most` are drawn, and always
// its last one.
function thin(n, most) {
  const stride = Math.max(1, Math.ceil(n / most));
  const idx = [];
  for (let i = 0; i < n; i += stride) idx.push(i);
  if (n > 0 && idx[idx.length - 1] !== n - 1) idx.push(n - 1);
  return idx;
}

function columnIndex(t, name) {
  return t.columns.findIndex((c) => c.name === name);
}

function axisLabel(t, name, text) {
  const c = t.columns[columnIndex(t, name)];
  return (text || name) + (c && c.unit ? " (" + c.unit + ")" : "");
}

// A range a little wider than the values, never empty.
function extent(values, log) {
  let lo = Infinity, hi = -Infinity;
  for (const v of values)
    if (isFinite(v) && (!log || v > 0)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (lo > hi) return log ? [1, 10] : [0, 1];
  if (log) return [lo / 1.2, hi * 1.2];
  const pad = hi > lo ? (hi - lo) * 0.05 : Math.abs(lo) * 0.05 || 1;
  return [lo - pad, hi + pad];
}

// Tick labels with an SI prefix (500µ, 1.5m, 20k): a current of a few
// microamperes reads as such, not as 0.
function ticks(u, splits) {
  return splits.map(si);
}

// On a log axis only the powers of ten are labelled.
function logTicks(u, splits) {
  return splits.map((v) => (Math.abs(Math.log10(v) - Math.round(Math.log10(v))) < 1e-6 ? si(v) : ""));
}

function si(v) {
  const prefixes = [[1e9, "G"], [1e6, "M"], [1e3, "k"], [1, ""], [1e-3, "m"], [1e-6, "µ"], [1e-9, "n"], [1e-12, "p"]];
  if (v === 0 || !isFinite(v)) return String(v);
  const [scale, p] = prefixes.find(([f]) => Math.abs(v) >= f * 0.9999) || prefixes[prefixes.length - 1];
  return +(v / scale).toPrecision(4) + p;
}

const kColours = ["#1e88e5", "#e53935", "#43a047", "#fb8c00", "#8e24aa", "#00897b", "#6d4c41", "#3949ab"];

// A chart of series each with its own x values (uPlot's mode 2): the
// voltammogram's cycles, Nyquist, Bode. `specs` are the series
// ({label, scale}); `scales` the y scales ({key: {log, side, label}}).
function facetChart(title, xLabel, xLog, scales, specs, width) {
  const ranges = { x: [0, 1] };
  const opts = {
    mode: 2,
    title,
    width,
    height: 300,
    cursor: { show: false },
    legend: { show: specs.length > 1 && specs.length <= 12, live: false },
    scales: { x: { time: false, distr: xLog ? 3 : 1, auto: false, range: () => ranges.x } },
    axes: [{ label: xLabel, values: xLog ? logTicks : ticks }],
    series: [{}],
  };
  for (const [key, s] of Object.entries(scales)) {
    ranges[key] = [0, 1];
    opts.scales[key] = { distr: s.log ? 3 : 1, auto: false, range: () => ranges[key] };
    opts.axes.push({ scale: key, label: s.label, side: s.side || 3, size: 70,
                     grid: { show: s.side !== 1 }, values: s.log ? logTicks : ticks });
  }
  specs.forEach((s, k) => opts.series.push({
    label: s.label,
    stroke: s.stroke || kColours[k % kColours.length],
    width: 1.5,
    facets: [{ scale: "x", auto: false }, { scale: s.scale, auto: false }],
    points: { show: s.points || false, size: 4 },
  }));
  const div = el("div", "chart");
  const chart = new uPlot(opts, [null, ...specs.map(() => [[], []])], div);
  return { div, chart, ranges, scales, xLog };
}

// Redraws a facet chart with `series` ([[xs, ys], ...]), thinned.
function drawFacets(c, series) {
  const data = [null];
  let xs = [];
  const ys = {};
  // Twice the plot's width in pixels at most: with four times as many,
  // uPlot merges points per pixel column as if x only grew, which would
  // flatten a voltammogram's return sweep.
  const most = Math.max(100, Math.min(kDrawnPerSeries, 2 * Math.floor(c.chart.bbox.width || 400)));
  series.forEach((s, k) => {
    const idx = thin(s[0].length, most);
    const x = idx.map((i) => s[0][i]), y = idx.map((i) => s[1][i]);
    data.push([x, y]);
    xs = xs.concat(x);
    const key = c.chart.series[k + 1].facets[1].scale;
    ys[key] = (ys[key] || []).concat(y);
  });
  c.ranges.x = extent(xs, c.xLog);
  for (const key of Object.keys(c.scales)) c.ranges[key] = extent(ys[key] || [], c.scales[key].log);
  // uPlot ranges its scales once in this mode: each is set again here.
  c.chart.batch(() => {
    c.chart.setData(data, false);
    for (const [key, [min, max]] of Object.entries(c.ranges)) c.chart.setScale(key, { min, max });
  });
  return data.slice(1).reduce((n, s) => n + s[0].length, 0);
}

// The plots of one run, as its technique's schema says: a voltammogram (one
// series per cycle), Nyquist beside Bode, or a series against time.
function makePlots(key, d) {
  const t = techniqueOf(d.technique);
  if (!t || !t.plot || t.plot.kind === "none") return null;
  const { address, channel } = d;
  const box = el("div", "plot");
  box.dataset.key = key;
  const head = el("div", "plot-head");
  const title = address + " channel " + channel + ": " + d.technique +
                (d.step === undefined ? "" : " (technique " + (d.step + 1) + " of the sequence)");
  head.append(el("span", "", title));
  box.append(head);
  const row = el("div", "charts");
  box.append(row);
  const width = t.plot.kind === "impedance" ? 460 : 640;
  const cols = t.plot.columns;
  const p = { run: d.run, box, charts: [], drawn: -1, technique: d.technique, kind: t.plot.kind };
  if (t.plot.kind === "voltammogram") {
    const [e, i, cycle] = cols.map((n) => columnIndex(t, n));
    p.charts.push({ name: "voltammogram", cycles: 0, make: (cycles) => facetChart(
      "I against Ewe", axisLabel(t, cols[0]), false, { y: { label: axisLabel(t, cols[1]) } },
      Array.from({ length: Math.max(1, cycles) }, (_, k) => ({ label: "cycle " + k, scale: "y" })), width) });
    p.update = (rows) => {
      const per = [];
      for (const r of rows) {
        const k = Math.max(0, Math.round(r[cycle]));
        while (per.length <= k) per.push([[], []]);
        per[k][0].push(r[e]);
        per[k][1].push(r[i]);
      }
      if (per.length === 0) per.push([[], []]);
      const c = p.charts[0];
      if (!c.built || c.cycles !== per.length) {  // a new cycle: a new series
        if (c.built) { c.built.chart.destroy(); c.built.div.remove(); }
        c.cycles = per.length;
        c.built = c.make(per.length);
        row.append(c.built.div);
      }
      return drawFacets(c.built, per);
    };
  } else if (t.plot.kind === "impedance") {
    const [f, mod, ph] = cols.map((n) => columnIndex(t, n));
    const zUnit = t.columns[mod].unit;
    const nyquist = facetChart("Nyquist", "Re(Z) (" + zUnit + ")", false,
                               { y: { label: "-Im(Z) (" + zUnit + ")" } },
                               [{ label: "-Im(Z)", scale: "y", points: true }], width);
    const bode = facetChart("Bode", axisLabel(t, cols[0]), true,
                            { y: { log: true, label: axisLabel(t, cols[1], "|Z|") },
                              ph: { label: axisLabel(t, cols[2], "phase"), side: 1 } },
                            [{ label: "|Z|", scale: "y", points: true },
                             { label: "phase", scale: "ph", points: true, stroke: "#e53935" }], width);
    p.charts.push({ name: "Nyquist", built: nyquist }, { name: "Bode", built: bode });
    row.append(nyquist.div, bode.div);
    p.update = (rows) => {
      const re = [], im = [], fr = [], zm = [], zp = [];
      for (const r of rows) {
        const a = (r[ph] * Math.PI) / 180;
        re.push(r[mod] * Math.cos(a));
        im.push(-r[mod] * Math.sin(a));
        fr.push(r[f]);
        zm.push(r[mod]);
        zp.push(r[ph]);
      }
      return drawFacets(nyquist, [[re, im]]) + drawFacets(bode, [[fr, zm], [fr, zp]]);
    };
  } else {
    const [x, y] = cols.map((n) => columnIndex(t, n));
    const name = cols[1] + " against " + cols[0];
    const c = facetChart(name, axisLabel(t, cols[0]), false, { y: { label: axisLabel(t, cols[1]) } },
                         [{ label: cols[1], scale: "y" }], width);
    p.charts.push({ name, built: c });
    row.append(c.div);
    p.update = (rows) => drawFacets(c, [[rows.map((r) => r[x]), rows.map((r) => r[y])]]);
  }
  // A PNG of each chart, from its canvas.
  for (const c of p.charts) {
    const a = el("a", "png", "PNG of " + c.name);
    a.href = "#";
    a.onclick = (ev) => {
      ev.preventDefault();
      const canvas = c.built && c.built.div.querySelector("canvas");
      if (!canvas) return;
      canvas.toBlob((blob) => {
        const url = URL.createObjectURL(blob);
        const link = el("a");
        link.href = url;
        link.download = "ch" + channel + (d.step === undefined ? "" : "-" + (d.step + 1)) + "-" + d.technique +
                        "-" + c.name.replace(/\W+/g, "-") + ".png";
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(url), 10000);
      }, "image/png");
    };
    head.append(a);
  }
  return p;
}

// Brings the plots up to the data: a plot per run this server started, the
// newest run of each channel.
function drawPlots() {
  for (const [key, d] of state.data) {
    // A run replaced by a newer one on its channel: its CSV stays, its
    // plots and points leave the page.
    const latest = runSteps.get(d.address + "/" + d.channel);
    if (latest && latest.run !== d.run) {
      const old = state.plots.get(key);
      if (old) {
        for (const c of old.charts) if (c.built) c.built.chart.destroy();
        old.box.remove();
        state.plots.delete(key);
      }
      state.data.delete(key);
      continue;
    }
    const panel = state.panels.get(d.address);
    if (!panel || !d.technique) continue;
    let p = state.plots.get(key);
    if (p && p.run !== d.run) {
      for (const c of p.charts) if (c.built) c.built.chart.destroy();
      p.box.remove();
      p = undefined;
      state.plots.delete(key);
    }
    if (!p) {
      p = makePlots(key, d);
      if (!p) continue;
      state.plots.set(key, p);
      panel.plots.append(p.box);
    }
    if (p.drawn !== d.rows.length) {
      p.drawnPoints = p.update(d.rows);
      p.drawn = d.rows.length;
    }
  }
}

// ------------------------------------------------------------ panels

function panelOf(address) {
  let panel = state.panels.get(address);
  if (panel) return panel;
  const section = el("section", "panel");
  section.dataset.address = address;
  const title = el("h2");
  const status = el("div", "error");
  const grid = el("div", "grid");
  const form = startForm(address);
  const plots = el("div", "plots");
  section.append(title, status, grid, form, plots);
  document.getElementById("instruments").append(section);
  panel = { section, title, status, grid, form, plots, cards: new Map() };
  state.panels.set(address, panel);
  return panel;
}

function render() {
  for (const p of state.instruments.values()) {
    const panel = panelOf(p.address);
    panel.section.className = "panel" + (p.answering ? "" : " down");
    panel.title.textContent = p.address + " ";
    if (p.answering)
      panel.title.append(el("span", "sub", p.model + ", firmware " + p.firmwareVersion + " (" + p.firmwareDate + ")"));
    panel.status.textContent = p.answering ? "" : p.error || "connecting…";
    panel.form.hidden = !p.answering;
    panel.grid.hidden = !p.answering;
    if (p.answering) {
      // The cards of the plugged channels, in order, each kept.
      const cards = p.channels.map((ch) => {
        let card = panel.cards.get(ch.channel);
        if (!card) panel.cards.set(ch.channel, (card = channelCard(p.address, ch.channel)));
        card.update(ch);
        return card;
      });
      if (cards.some((card, k) => panel.grid.children[k] !== card) || panel.grid.children.length !== cards.length)
        panel.grid.replaceChildren(...cards);
      panel.form.update(p);
    }
  }
  drawPlots();
}

// Redraws at most every 200 ms however fast the points come.
let renderTimer = null;
function scheduleRender() {
  if (renderTimer === null) renderTimer = setTimeout(() => { renderTimer = null; render(); }, 200);
}

// ------------------------------------------------------------ data

// The data of a run this server started: one part for one technique, one
// per technique that records points for a sequence (`step`, from 0), keyed
// "ADDRESS/CHANNEL" or "ADDRESS/CHANNEL#STEP".
function partKey(address, channel, step) {
  return address + "/" + channel + (step === undefined ? "" : "#" + step);
}
function newPart(address, channel, step, run, technique) {
  return { address, channel, step, run, technique, rows: [] };
}
// The techniques of the latest run of each channel ("ADDRESS/CHANNEL").
const runSteps = new Map();

// Every point of a run, from its CSV (after a page fell behind or opened
// late), then from the events.
const reloading = new Map();  // key -> asked again while reading
async function reload(address, channel, run, technique, step) {
  const key = partKey(address, channel, step);
  if (reloading.has(key)) {
    reloading.set(key, true);
    return;
  }
  reloading.set(key, false);
  try {
    const res = await fetch("/api/csv?instrument=" + encodeURIComponent(address) + "&channel=" + channel +
                            (step === undefined ? "" : "&step=" + (step + 1)));
    if (!res.ok) return;
    const lines = (await res.text()).split("\n").filter((l) => l.length > 0);
    const d = state.data.get(key);
    const rows = lines.slice(1).map((l) => l.split(",").map(Number));
    // Events that came meanwhile may hold more than the file did.
    if (!d || d.run !== run || d.rows.length < rows.length) {
      const part = newPart(address, channel, step, run, technique || (d && d.technique));
      part.rows = rows;
      state.data.set(key, part);
    }
    scheduleRender();
  } finally {
    const again = reloading.get(key);
    reloading.delete(key);
    // Points that came while the file was read and did not follow on.
    if (again) reload(address, channel, run, technique, step);
  }
}

// Reads again every part of a run that this page may not hold whole.
function reloadRun(address, channel, run, steps, points) {
  runSteps.set(address + "/" + channel, { run, steps });
  if (steps.length === 1) {
    const d = state.data.get(partKey(address, channel));
    if (!d || d.run !== run || d.rows.length < points) reload(address, channel, run, steps[0]);
    return;
  }
  let held = 0;
  for (let k = 0; k < steps.length; ++k) {
    const d = state.data.get(partKey(address, channel, k));
    if (d && d.run === run) held += d.rows.length;
  }
  if (held >= points) return;
  steps.forEach((t, k) => {
    const info = techniqueOf(t);
    if (info && info.columns.length > 0) reload(address, channel, run, t, k);
  });
}

function connect() {
  const link = document.getElementById("link");
  const events = new EventSource("/events");
  events.addEventListener("snapshot", (e) => {
    const s = JSON.parse(e.data);
    ++state.snapshots;
    state.instruments.clear();
    for (const p of s.instruments) {
      state.instruments.set(p.address, p);
      // Runs of this server that this page has not followed from their start.
      for (const ch of p.channels || [])
        if (ch.served)
          reloadRun(p.address, ch.channel, ch.served.run, ch.served.steps || [ch.served.technique],
                    ch.served.points);
    }
    link.textContent = "live";
    link.classList.remove("lost");
    render();
  });
  events.addEventListener("run", (e) => {
    const r = JSON.parse(e.data);
    const steps = r.steps || [r.technique];
    runSteps.set(r.instrument + "/" + r.channel, { run: r.run, steps });
    if (steps.length === 1) {
      const key = partKey(r.instrument, r.channel);
      const d = state.data.get(key);
      if (!d || d.run !== r.run) state.data.set(key, newPart(r.instrument, r.channel, undefined, r.run, r.technique));
    }
    if (r.finished) reloadRun(r.instrument, r.channel, r.run, steps, r.points);
    scheduleRender();
  });
  events.addEventListener("points", (e) => {
    const ev = JSON.parse(e.data);
    const key = partKey(ev.instrument, ev.channel, ev.step);
    const d = state.data.get(key);
    const known = runSteps.get(ev.instrument + "/" + ev.channel);
    const technique = known && known.run === ev.run ? known.steps[ev.step || 0] : d && d.run === ev.run ? d.technique : undefined;
    if (d && d.run === ev.run && d.rows.length === ev.first) {
      for (const row of ev.rows) d.rows.push(row);
      scheduleRender();
    } else if ((!d || d.run !== ev.run) && ev.first === 0 && technique) {
      const part = newPart(ev.instrument, ev.channel, ev.step, ev.run, technique);
      for (const row of ev.rows) part.rows.push(row);
      state.data.set(key, part);
      scheduleRender();
    } else if (!d || d.run !== ev.run || ev.first > d.rows.length) {
      reload(ev.instrument, ev.channel, ev.run, technique, ev.step);  // missed some: read them all
    }
  });
  events.addEventListener("instrument", (e) => {
    const p = JSON.parse(e.data);
    state.instruments.set(p.address, p);
    scheduleRender();
  });
  events.onerror = () => {
    link.textContent = "the server does not answer; trying again…";
    link.classList.add("lost");
  };
}

// What went wrong shows in the header rather than only in a console.
window.addEventListener("error", (e) => {
  const link = document.getElementById("link");
  link.textContent = "page error: " + e.message;
  link.classList.add("lost");
});
// The technique schema comes in the page itself.
try {
  state.schema = JSON.parse(document.getElementById("ferrox-schema").textContent);
} catch (e) {
  document.querySelector("footer").textContent = "the page holds no technique schema: " + e.message;
}
connect();
