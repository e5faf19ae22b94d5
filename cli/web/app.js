// The page of `ferrox serve`: one panel per instrument, a card per channel,
// kept up to date by the server's event stream (/events). Everything that
// changes something is a POST carrying the token the server put in the page.
"use strict";

const token = document.querySelector('meta[name="ferrox-token"]').content;
const state = { instruments: new Map() };  // address -> its latest panel

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function fmt(v, unit) {
  if (typeof v !== "number" || !isFinite(v)) return "–";
  const a = Math.abs(v);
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
  if (ch.owner) card.append(el("div", "owner", (ch.running ? "runs " : "last ran ") + ch.owner.description));
  if (ch.running) {
    const stop = el("button", "danger", "Stop…");
    stop.onclick = () => confirmStop(address, ch);
    card.append(stop);
  }
  return card;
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
    for (const p of s.instruments) state.instruments.set(p.address, p);
    link.textContent = "live";
    link.classList.remove("lost");
    render();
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

connect();
