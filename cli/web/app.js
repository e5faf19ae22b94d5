// The page of `ferrox serve`: one panel per instrument, a card per channel,
// kept up to date by the server's event stream (/events). Everything that
// changes something is a POST carrying the token the server put in the page.
"use strict";

const token = document.querySelector('meta[name="ferrox-token"]').content;
const state = {
  instruments: new Map(),  // address -> its latest panel
  schema: null,            // the technique schema (also at /api/schema)
  data: new Map(),         // "address/channel" -> {run, rows}: every point of a run this server started
};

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

// Asks before stopping; a channel another program runs needs its owner named
// back (the stronger confirmation).
function confirmStop(address, ch) {
  const dialog = document.getElementById("confirm");
  const text = document.getElementById("confirm-text");
  text.textContent = "";
  if (ch.owner) {
    text.append("Channel " + ch.channel + " of " + address + " runs " + ch.owner.description +
                ". Stopping it ends that program's measurement. Type the run's id (" +
                ch.owner.run + ") to confirm:");
  } else {
    text.append("Stop channel " + ch.channel + " of " + address + "?");
  }
  let typed = null;
  if (ch.owner) {
    typed = el("input");
    typed.id = "confirm-run";
    typed.autocomplete = "off";
    text.append(el("br"), typed);
  }
  dialog.onclose = async () => {
    if (dialog.returnValue !== "ok") return;
    if (typed && typed.value.trim() !== ch.owner.run) {
      alert("The run's id does not match: nothing was stopped.");
      return;
    }
    try {
      await post("/api/stop", { instrument: address, channel: ch.channel });
    } catch (e) {
      alert("Stopping channel " + ch.channel + " failed: " + e.message);
    }
  };
  dialog.showModal();
}

function channelCard(address, ch) {
  const card = el("div", "ch" + (ch.running ? " running" : ""));
  card.dataset.channel = ch.channel;
  const head = el("div", "head");
  head.append(el("span", "", "Channel " + ch.channel), el("span", "state", ch.state));
  card.append(head);
  card.append(el("div", "fw", ch.firmware + " " + ch.firmwareVersion + ", " + ch.board));
  const values = el("div", "values");
  values.textContent = "Ewe " + fmt(ch.ewe, "V") + "   I " + fmt(ch.i, "A");
  card.append(values);
  const mem = el("div", "mem");
  const fill = el("div");
  const frac = ch.memorySize > 0 ? ch.memoryFilled / ch.memorySize : 0;
  fill.style.width = Math.min(100, 100 * frac).toFixed(1) + "%";
  mem.append(fill);
  mem.title = "memory: " + ch.memoryFilled + " of " + ch.memorySize + " bytes";
  card.append(mem);
  if (ch.served) {
    const d = state.data.get(address + "/" + ch.channel);
    const n = d && d.run === ch.served.run ? d.rows.length : ch.served.points;
    const line = el("div", "served", ch.served.technique + ": " + n + " points" +
                    (ch.served.finished ? ", ended " : " "));
    const csv = el("a", "", "CSV");
    csv.href = "/api/csv?instrument=" + encodeURIComponent(address) + "&channel=" + ch.channel;
    csv.download = "ch" + ch.channel + "-" + ch.served.technique + ".csv";
    line.append(csv);
    card.append(line);
  } else if (ch.owner) {
    card.append(el("div", "owner", (ch.running ? "runs " : "last ran ") + ch.owner.description));
  }
  if (ch.running) {
    const stop = el("button", "danger", "Stop…");
    stop.onclick = () => confirmStop(address, ch);
    card.append(stop);
  }
  return card;
}

// The form that starts a technique: its parameters with their unit,
// default and range from the schema. The browser refuses a value out of range
// first; the server checks again and its message is shown.
const formState = new Map();  // address -> {channel, technique, values}
function startForm(p) {
  const keep = formState.get(p.address) || { channel: "", technique: "CV", values: {} };
  formState.set(p.address, keep);
  const form = el("form", "start");
  const chSel = el("select");
  chSel.name = "channel";
  for (const ch of p.channels)
    if (!ch.running) {
      const o = el("option", "", "channel " + ch.channel);
      o.value = ch.channel;
      chSel.append(o);
    }
  if (keep.channel) chSel.value = keep.channel;
  chSel.onchange = () => { keep.channel = chSel.value; };
  const tSel = el("select");
  tSel.name = "technique";
  const techniques = state.schema ? state.schema.techniques.filter((t) => t.columns.length > 0) : [];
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
          input.checked = key in keep.values ? keep.values[key] : def !== 0;
          input.onchange = () => { keep.values[key] = input.checked; };
        } else {
          input.type = "number";
          input.step = prm.type === "int" ? "1" : "any";
          if (prm.min !== undefined) input.min = prm.min;
          if (prm.max !== undefined) input.max = prm.max;
          input.value = key in keep.values ? keep.values[key] : def;
          input.title = prm.meaning + (prm.min !== undefined ? " (" + prm.min + " .. " + prm.max + ")" : "");
          input.oninput = () => { keep.values[key] = input.value; };
        }
        label.append(input);
        params.append(label);
      }
    }
  };
  tSel.onchange = () => { keep.technique = tSel.value; keep.values = {}; fill(); };
  fill();
  const go = el("button", "", "Start");
  go.type = "submit";
  form.append(el("span", "", "Start "), tSel, el("span", "", " on "), chSel, go, params, message);
  form.onsubmit = async (e) => {
    e.preventDefault();
    if (!form.reportValidity()) return;
    const values = {};
    for (const input of params.querySelectorAll("input"))
      values[input.name] = input.type === "checkbox" ? input.checked : input.value;
    try {
      await post("/api/start", { instrument: p.address, channel: Number(chSel.value),
                                 technique: tSel.value, params: values });
      message.textContent = "";
      keep.message = "";
    } catch (err) {
      keep.message = err.message;
      message.textContent = err.message;
    }
  };
  message.textContent = keep.message || "";
  return form;
}

// Every point of a run, from its CSV (after a page fell behind or opened
// late), then from the events.
async function reload(address, channel, run) {
  const res = await fetch("/api/csv?instrument=" + encodeURIComponent(address) + "&channel=" + channel);
  if (!res.ok) return;
  const lines = (await res.text()).split("\n").filter((l) => l.length > 0);
  state.data.set(address + "/" + channel, { run, rows: lines.slice(1).map((l) => l.split(",").map(Number)) });
  render();
}

function render() {
  const root = document.getElementById("instruments");
  root.textContent = "";
  for (const p of state.instruments.values()) {
    const panel = el("section", "panel" + (p.answering ? "" : " down"));
    panel.dataset.address = p.address;
    const h = el("h2", "", p.address + " ");
    if (p.answering)
      h.append(el("span", "sub", p.model + ", firmware " + p.firmwareVersion + " (" + p.firmwareDate + ")"));
    panel.append(h);
    if (!p.answering) {
      panel.append(el("div", "error", p.error || "connecting…"));
    } else {
      const grid = el("div", "grid");
      for (const ch of p.channels) grid.append(channelCard(p.address, ch));
      panel.append(grid);
      panel.append(startForm(p));
    }
    root.append(panel);
  }
}

function connect() {
  const link = document.getElementById("link");
  const events = new EventSource("/events");
  events.addEventListener("snapshot", (e) => {
    const s = JSON.parse(e.data);
    state.instruments.clear();
    for (const p of s.instruments) {
      state.instruments.set(p.address, p);
      // Runs of this server that this page has not followed from their start.
      for (const ch of p.channels || []) {
        const d = state.data.get(p.address + "/" + ch.channel);
        if (ch.served && (!d || d.run !== ch.served.run || d.rows.length < ch.served.points))
          reload(p.address, ch.channel, ch.served.run);
      }
    }
    link.textContent = "live";
    link.classList.remove("lost");
    render();
  });
  events.addEventListener("run", (e) => {
    const r = JSON.parse(e.data);
    const key = r.instrument + "/" + r.channel;
    const d = state.data.get(key);
    if (!d || d.run !== r.run) state.data.set(key, { run: r.run, rows: [] });
  });
  events.addEventListener("points", (e) => {
    const ev = JSON.parse(e.data);
    const key = ev.instrument + "/" + ev.channel;
    const d = state.data.get(key);
    if (d && d.run === ev.run && d.rows.length === ev.first) {
      for (const row of ev.rows) d.rows.push(row);
      render();
    } else if (!d || d.run !== ev.run || ev.first > d.rows.length) {
      reload(ev.instrument, ev.channel, ev.run);  // missed some: read them all
    }
  });
  events.addEventListener("instrument", (e) => {
    const p = JSON.parse(e.data);
    state.instruments.set(p.address, p);
    render();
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
