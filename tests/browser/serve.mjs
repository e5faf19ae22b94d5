// The page of `ferrox serve` in a real browser: Debian's chromium, headless,
// driven by puppeteer-core, against a `ferrox-sim` process and a
// `ferrox serve` process, both stopped by their process ids. Loopback
// addresses 127.0.21.41 to 127.0.21.60.
//
//   node serve.mjs FERROX FERROX_SIM NODE_MODULES SCREENSHOT_DIR [CASE]
//
// CASE (a number from 0, or all of them without it) picks the cases, each
// with an emulator and a server of its own. Exit status 0 when every case
// passed, 1 when one failed, 77 (a skip, as ctest is told) when chromium or
// puppeteer-core is missing or the case cannot run against this server.
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [ferrox, ferroxSim, nodeModules, shots, only] = process.argv.slice(2);
const kSkip = 77;
let kSim = "";  // the case's emulator: 127.0.21.41 + its number

function skip(why) {
  console.log("SKIP: " + why);
  process.exit(kSkip);
}

const chromium = process.env.FERROX_CHROMIUM ||
  ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => fs.existsSync(p));
if (!chromium) skip("no chromium (tools/deps.sh installs Debian's)");
let puppeteer;
try {
  puppeteer = createRequire(path.join(path.resolve(nodeModules), "noop.js"))("puppeteer-core");
} catch (e) {
  skip("no puppeteer-core in " + nodeModules + " (tools/fetch-web.sh fetches it): " + e.message);
}
fs.mkdirSync(shots, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "ferrox-browser-"));

// ------------------------------------------------------------ processes

// A process whose standard output is read line by line.
class Child {
  constructor(program, args) {
    this.proc = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.out = "";
    this.err = "";
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    this.proc.stdout.on("data", (b) => { this.out += b; });
    this.proc.stderr.on("data", (b) => { this.err += b; });
  }
  get pid() { return this.proc.pid; }
  async waitFor(re, ms = 15000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const m = this.out.match(re);
      if (m) return m;
      if (this.proc.exitCode !== null) break;
      await sleep(50);
    }
    throw new Error(`no ${re} from ${this.proc.spawnfile}: ${this.out} ${this.err}`);
  }
  // SIGTERM (or `signal`) to its process id, then its exit.
  async stop(signal = "SIGTERM") {
    if (this.proc.exitCode === null && this.proc.signalCode === null) process.kill(this.pid, signal);
    return this.exited;
  }
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Calls `probe` until it gives something true, or fails saying `what`.
async function until(what, probe, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error("timed out waiting for " + what + " (last: " + JSON.stringify(last) + ")");
}

function check(ok, what) {
  if (!ok) throw new Error(what);
}

function equal(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

// ------------------------------------------------------------ the server

const config = path.join(tmp, "sim.json");
// Every point numbered since its channel's start, so that a missing or
// doubled one shows; 20 simulated seconds per second.
fs.writeFileSync(config, JSON.stringify({ board: { numberPoints: true, timeScale: 20 } }));
let children = [];
let serve, browser;

async function csvOf(channel) {
  const res = await fetch(`${serve.url}api/csv?instrument=${kSim}&channel=${channel}`);
  equal(res.status, 200, "GET /api/csv channel " + channel);
  const lines = (await res.text()).split("\n").filter((l) => l.length > 0);
  return { header: lines[0].split(","), rows: lines.slice(1).map((l) => l.split(",").map(Number)) };
}

// The page's data of a channel: every point it received.
function dataOf(page, channel) {
  return page.evaluate((key) => {
    const d = window.ferrox.data.get(key);
    return d ? { run: d.run, technique: d.technique, rows: d.rows } : null;
  }, kSim + "/" + channel);
}

function channelOf(page, channel) {
  return page.evaluate((address, c) => {
    const p = window.ferrox.instruments.get(address);
    return p && p.channels ? p.channels.find((x) => x.channel === c) || null : null;
  }, kSim, channel);
}

// The points the emulator numbered, in the CSV's "point" column: from 0,
// without a gap.
function consecutive(rows, column, what) {
  for (let k = 0; k < rows.length; ++k)
    if (rows[k][column] !== k) throw new Error(`${what}: row ${k} holds point ${rows[k][column]}`);
}

// A page in the browser's default context, or in `context` (a process of
// its own).
async function openPage(context = browser, before = async () => {}) {
  const page = await context.newPage();
  await before(page);
  await page.setViewport({ width: 1280, height: 900 });
  page.on("pageerror", (e) => console.log("page error: " + e.message));
  page.on("dialog", (d) => d.accept());  // alerts
  await page.goto(serve.url);
  await page.waitForFunction(() => document.getElementById("link").textContent === "live");
  return page;
}

// Fills the start form of the instrument and presses Start.
async function startFromForm(page, channel, technique, params) {
  const form = `section.panel[data-address="${kSim}"] form.start`;
  await page.select(form + " select[name=technique]", technique);
  await until("channel " + channel + " in the form", () =>
    page.$eval(form + " select[name=channel]", (s, c) => Array.from(s.options).some((o) => o.value === c), String(channel)));
  await page.select(form + " select[name=channel]", String(channel));
  for (const [label, value] of Object.entries(params)) {
    const input = form + ` input[name="${label}"]`;
    await page.$eval(input, (e, v) => {
      if (e.type === "checkbox") e.checked = v;
      else e.value = String(v);
    }, value);
  }
  await page.$eval(form + " .message", (m) => { m.textContent = ""; });
  const before = await channelOf(page, channel);
  await press(page, form + " button[type=submit]");
  return { form, before };
}

// Starts a run from the form and waits until the page shows it.
async function start(page, channel, technique, params) {
  const { form, before } = await startFromForm(page, channel, technique, params);
  const old = before && before.served ? before.served.run : "";
  const said = await until(technique + " started on channel " + channel, async () => {
    const m = await page.$eval(form + " .message", (e) => e.textContent);
    if (m) return { refused: m };
    const ch = await channelOf(page, channel);
    return ch && ch.served && ch.served.run !== old ? { run: ch.served.run } : null;
  }, 20000);
  if (said.refused) throw new Error(technique + " on channel " + channel + " refused: " + said.refused);
  return said.run;
}

// Waits for the end of the page's run on `channel`: its card says it ended
// and the page holds as many points as the server counted.
async function waitForEnd(page, channel, ms = 90000) {
  let last = null;
  const end = until("the end of the run on channel " + channel, async () => {
    const ch = await channelOf(page, channel);
    const d = await dataOf(page, channel);
    if (ch && ch.served && ch.served.finished && d && d.run === ch.served.run &&
        d.rows.length >= ch.served.points)
      return { ch, d };
    last = { served: ch && ch.served, run: d && d.run, rows: d && d.rows.length };
    return null;
  }, ms);
  return end.catch((e) => { throw new Error(e.message + ", the page has " + JSON.stringify(last)); });
}

// Presses a button. The element's own click: a click at its place on the
// screen could land elsewhere when the layout moves in between (a card grows
// a line as its run starts).
function press(page, selector) {
  return page.$eval(selector, (b) => b.click());
}

async function shot(page, name) {
  const file = path.join(shots, name + ".png");
  await page.screenshot({ path: file, fullPage: true });
}

// ------------------------------------------------------------ cases

const cases = [];
function test(name, fn) {
  cases.push({ name, fn });
}

test("the page opens with a panel of the instrument and its channels", async () => {
  const page = await openPage();
  const title = await page.$eval(`section.panel[data-address="${kSim}"] h2`, (h) => h.textContent);
  check(title.includes("firmware"), "the panel's title names no firmware: " + title);
  const cards = await page.$$eval(`section.panel[data-address="${kSim}"] .ch`, (c) => c.length);
  check(cards >= 1 && cards <= 16, cards + " channel cards");
  // Nothing comes from outside the machine: every resource the page loaded
  // is this server's.
  const foreign = await page.evaluate((origin) =>
    performance.getEntriesByType("resource").map((r) => r.name).filter((u) => !u.startsWith(origin)),
    new URL(serve.url).origin);
  equal(foreign.length, 0, "resources from elsewhere " + foreign.join(" "));
  await shot(page, "page-open");
  await page.close();
});

test("a refused value shows in the page what `ferrox run` says of it", async () => {
  const page = await openPage();
  const refused = [
    { technique: "CV", label: "Scan_rate", value: "0" },
    { technique: "CV", label: "N_Cycles", value: "1.5" },
    { technique: "CV", label: "Record_every_dE", value: "2" },
    { technique: "CA", label: "Voltage_step[1]", value: "" },
    { technique: "PEIS", label: "Initial_frequency", value: "2e7" },
  ];
  for (const c of refused) {
    await startFromForm(page, 1, c.technique, { [c.label]: c.value });
    const shown = await until("the message of " + c.label, () =>
      page.$eval(`section.panel[data-address="${kSim}"] form.start .message`, (m) => m.textContent));
    const cli = spawnSync(ferrox, ["run", kSim, "-c", "1", "-t", c.technique, c.label + "=" + c.value],
                          { encoding: "utf8" });
    equal(cli.status, 2, "ferrox run's status for " + c.label + "=" + c.value);
    equal("ferrox: " + shown + "\n", cli.stderr, "the page's message for " + c.label + "=" + c.value);
    if (c === refused[0]) await shot(page, "refused-value");
  }
  const ch = await channelOf(page, 1);
  check(!ch.running && !ch.served, "a refused start started channel 1");
  await page.close();
});

// Each kind of plot the schema names, from the form to the run's end: the
// page holds every point (the CSV's rows, numbered by the emulator without
// a gap), and draws them as the technique's plot says.
test("runs started from the form: every point in the page, the CSV and the plots", async () => {
  const page = await openPage();
  const runs = [
    { channel: 1, technique: "CV", charts: ["voltammogram"],
      params: { Scan_rate: 0.5, N_Cycles: 2, Record_every_dE: 0.0005, E1: 0.6, E2: -0.4 } },
    { channel: 5, technique: "PEIS", charts: ["Nyquist", "Bode"],
      params: { Initial_frequency: 100000, Final_frequency: 1, Points_per_decade: 10 } },
    { channel: 6, technique: "OCV", charts: ["Ewe against time"],
      params: { Rest_time_T: 20, Record_every_dT: 0.01 } },
  ];
  for (const r of runs) await start(page, r.channel, r.technique, r.params);
  for (const r of runs) {
    const { d } = await waitForEnd(page, r.channel);
    const csv = await csvOf(r.channel);
    const point = csv.header.indexOf("point");
    check(point > 0, "the CSV has no point column: " + csv.header);
    check(csv.rows.length > 20, r.technique + ": only " + csv.rows.length + " rows");
    equal(d.rows.length, csv.rows.length, r.technique + ": the page's points against the CSV's rows");
    consecutive(csv.rows, point, r.technique + "'s CSV");
    consecutive(d.rows, point, r.technique + "'s points in the page");
    // The same values as the CSV's, row by row (the CSV rounds them).
    for (let k = 0; k < d.rows.length; ++k)
      for (let c = 0; c < csv.header.length; ++c)
        if (Math.abs(d.rows[k][c] - csv.rows[k][c]) > 1e-5 * Math.max(1, Math.abs(csv.rows[k][c])))
          throw new Error(`${r.technique} row ${k} column ${csv.header[c]}: ${d.rows[k][c]} in the page, ${csv.rows[k][c]} in the CSV`);
    const plot = await page.evaluate((key) => {
      const p = window.ferrox.plots.get(key);
      if (!p) return null;
      return { charts: p.charts.map((c) => c.name), drawn: p.drawn, drawnPoints: p.drawnPoints,
               series: p.charts.map((c) => c.built.chart.series.length - 1),
               // uPlot merges a series' points per pixel column, as if x only
               // grew, from four per pixel on: that flattens a return sweep.
               merged: p.charts.some((c) => c.built.chart.data.slice(1).some((s) => s[0].length >= 4 * c.built.chart.bbox.width)),
               // uPlot draws the axes' labels on its canvas: what it was given.
               axes: p.charts.flatMap((c) => c.built.chart.axes.map((a) => a.label)) };
    }, kSim + "/" + r.channel);
    check(plot !== null, r.technique + " has no plot");
    equal(plot.charts.join(), r.charts.join(), r.technique + "'s charts");
    check(plot.drawnPoints <= 3001 * plot.series.reduce((a, b) => a + b), "drew " + plot.drawnPoints + " points");
    check(!plot.merged, r.technique + ": a series is drawn with more points than its plot has room for");
    // Units on the axes.
    check(plot.axes.length >= 2 && plot.axes.every((a) => /\(.+\)$/.test(a)), "axes " + plot.axes.join(" | "));
    if (r.technique === "CV") {
      const cycles = new Set(csv.rows.map((row) => row[csv.header.indexOf("cycle")])).size;
      equal(plot.series[0], cycles, "the voltammogram's series (one per cycle)");
      check(cycles >= 2, cycles + " cycles");
    }
  }
  await shot(page, "plots");
  // A PNG of a plot downloads.
  const cdp = await page.createCDPSession();
  const downloads = path.join(tmp, "downloads");
  fs.mkdirSync(downloads);
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  await page.evaluate(() => Array.from(document.querySelectorAll("a.png")).find((a) => a.textContent.includes("Nyquist")).click());
  const file = await until("the PNG's download", () => {
    const f = fs.readdirSync(downloads).find((n) => n.endsWith(".png"));
    return f && fs.statSync(path.join(downloads, f)).size > 0 ? f : null;
  }, 20000);
  const png = fs.readFileSync(path.join(downloads, file));
  equal(png.subarray(1, 4).toString(), "PNG", file + " is no PNG");
  check(png.length > 2000, file + ": " + png.length + " bytes");
  await page.close();
});

test("a running CA stops only through its confirmation", async () => {
  const page = await openPage();
  await start(page, 2, "CA", { "Voltage_step[0]": 0.3, "Duration_step[0]": 100000, Record_every_dT: 0.5 });
  const running = await until("CA running on channel 2", async () => {
    const ch = await channelOf(page, 2);
    return ch && ch.running && ch.served && ch.owner ? ch : null;
  });
  const card = `section.panel[data-address="${kSim}"] .ch[data-channel="2"]`;
  const attempts = [
    { what: "Cancel", typed: null, button: "#confirm button[value=cancel]", stops: false },
    { what: "a wrong run id", typed: "0000000000000000", button: "#confirm-ok", stops: false },
    { what: "its run id", typed: running.served.run, button: "#confirm-ok", stops: true },
  ];
  for (const a of attempts) {
    await page.waitForSelector(card + " button.danger");
    await press(page, card + " button.danger");
    await page.waitForSelector("#confirm[open]");
    const text = await page.$eval("#confirm-text", (p) => p.textContent);
    check(text.includes(running.owner.description) && text.includes(running.owner.run),
          "the confirmation names neither the owner nor the run: " + text);
    if (a.typed !== null) await page.type("#confirm-run", a.typed);
    if (a.stops) await shot(page, "stop-confirmation");
    await press(page, a.button);
    if (a.stops) {
      await until("channel 2 stopped", async () => {
        const ch = await channelOf(page, 2);
        return !ch.running && ch.served.finished;
      }, 20000);
    } else {
      await sleep(1500);  // more than a refresh of the current values
      const ch = await channelOf(page, 2);
      check(ch.running, "channel 2 stopped after " + a.what);
    }
  }
  await page.close();
});

test("another program's channel is taken over through a confirmation naming its owner", async () => {
  const page = await openPage();
  const csv = path.join(tmp, "other.csv");
  const other = new Child(ferrox, ["run", kSim, "-c", "3", "-t", "CA", "Voltage_step[0]=0.2",
                                   "Duration_step[0]=100000", "Record_every_dT=0.5", "-q", "-o", csv]);
  children.push(other);
  const ch = await until("the other program's run on channel 3", async () => {
    const c = await channelOf(page, 3);
    return c && c.running && c.owner && !c.served ? c : null;
  });
  const card = `section.panel[data-address="${kSim}"] .ch[data-channel="3"]`;
  await until("the card naming the owner", () =>
    page.$eval(card, (c, owner) => c.textContent.includes(owner), ch.owner.description));
  await press(page, card + " button.takeover");
  await page.waitForSelector("#confirm[open]");
  const text = await page.$eval("#confirm-text", (p) => p.textContent);
  check(text.includes(ch.owner.description) && text.includes(ch.owner.run), "the confirmation names neither owner nor run: " + text);
  await shot(page, "takeover-confirmation");
  const probe = await fetch(serve.url + "api/takeover", {
    method: "POST", headers: { "X-Ferrox-Token": serve.token, "Content-Type": "application/json" }, body: "{}" });
  if (probe.status === 404) return "skipped: this server has no POST /api/takeover";
  // While the other program runs it reads the channel too: the take-over is
  // refused (each would get part of the points), and the page says why.
  const alerts = [];
  page.on("dialog", (d) => alerts.push(d.message()));
  await page.type("#confirm-run", ch.owner.run);
  await press(page, "#confirm-ok");
  const refusal = await until("the page saying why the take-over was refused", () =>
    alerts.find((a) => a.includes("Taking over channel 3 failed")));
  check(refusal.includes("still runs"), "the refusal does not say the program still runs: " + refusal);
  check(!(await channelOf(page, 3)).served, "channel 3 was taken over from a program that still reads it");
  // Killed, the program leaves its run on the channel: now it is taken over.
  await other.stop("SIGKILL");
  await press(page, card + " button.takeover");
  await page.waitForSelector("#confirm[open]");
  await page.type("#confirm-run", ch.owner.run);
  await press(page, "#confirm-ok");
  const taken = await until("channel 3 taken over", async () => {
    const c = await channelOf(page, 3);
    return c && c.served && c.running ? c : null;
  }, 20000);
  equal(taken.served.run, ch.owner.run, "the taken-over run's id against the killed program's");
  await until("points of the taken-over run in the page", async () => {
    const d = await dataOf(page, 3);
    return d && d.run === taken.served.run && d.rows.length > 0;
  }, 20000);
  await other.stop();
  await page.close();
});

test("two pages, one stalled: the other page and the CSV miss nothing", async () => {
  const reading = await openPage();
  // The stalled page in a context of its own: pages of one site in one
  // context may share a renderer, whose thread the debugger would pause for both.
  const other = await browser.createBrowserContext();
  let cdp;
  // The browser keeps reading what comes while its page is paused; a slow
  // link (set before the page opens its stream) makes the stall reach the
  // server.
  const stalled = await openPage(other, async (page) => {
    cdp = await page.createCDPSession();
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions",
                   { offline: false, latency: 0, downloadThroughput: 50000, uploadThroughput: -1 });
  });
  let paused = false;
  cdp.on("Debugger.paused", () => { paused = true; });
  await cdp.send("Debugger.enable");
  await cdp.send("Debugger.pause");
  await start(reading, 4, "CA", { "Voltage_step[0]": 0.3, "Duration_step[0]": 240, Record_every_dT: 0.002 });
  const { d } = await waitForEnd(reading, 4, 120000);
  const csv = await csvOf(4);
  const point = csv.header.indexOf("point");
  check(csv.rows.length >= 100000, "only " + csv.rows.length + " rows");
  equal(d.rows.length, csv.rows.length, "the reading page's points against the CSV's rows");
  consecutive(csv.rows, point, "the CSV");
  consecutive(d.rows, point, "the reading page's points");
  // Drawn thinned, kept whole.
  const drawn = await reading.evaluate((key) => window.ferrox.plots.get(key).drawnPoints, kSim + "/4");
  check(drawn > 500 && drawn <= 3001, "drew " + drawn + " of " + d.rows.length + " points");
  await shot(reading, "two-pages-reading");
  check(paused, "the stalled page never paused");
  // The stalled page, once it runs again, gets every point too.
  await cdp.send("Network.emulateNetworkConditions",
                 { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await cdp.send("Debugger.resume");
  await until("the stalled page catching up", async () => {
    const s = await dataOf(stalled, 4);
    return s && s.rows.length === csv.rows.length;
  }, 60000);
  consecutive((await dataOf(stalled, 4)).rows, point, "the stalled page's points");
  // It did fall behind: the server dropped its queue and sent it a fresh
  // snapshot rather than wait for it.
  const snapshots = await stalled.evaluate(() => window.ferrox.snapshots);
  check(snapshots >= 2, "the stalled page got " + snapshots + " snapshot(s): it never fell behind");
  await reading.close();
  await other.close();
});

test("a sequence from the form: refused as ferrox run refuses it, each technique's points whole", async () => {
  const page = await openPage();
  const form = `section.panel[data-address="${kSim}"] form.start`;
  // Fills the form with one technique and adds it to the sequence.
  const then = async (technique, params) => {
    await page.select(form + " select[name=technique]", technique);
    for (const [label, value] of Object.entries(params))
      await page.$eval(form + ` input[name="${label}"]`, (e, v) => { e.value = String(v); }, value);
    await press(page, form + " button.add");
  };
  await then("OCV", { Rest_time_T: -1 });
  await startFromForm(page, 1, "CV", {});
  const shown = await until("the sequence's message", () => page.$eval(form + " .message", (m) => m.textContent));
  const cli = spawnSync(ferrox, ["run", kSim, "-c", "1", "-t", "OCV", "Rest_time_T=-1", "-t", "CV", "-o", path.join(tmp, "x.csv")],
                        { encoding: "utf8" });
  equal("ferrox: " + shown + "\n", cli.stderr, "the page's message for a sequence");
  await press(page, form + " button.clear");

  await then("OCV", { Rest_time_T: 4, Record_every_dT: 0.01 });
  const run = await start(page, 1, "CV", { Scan_rate: 0.5, N_Cycles: 1, E1: 0.6, E2: -0.2 });
  await until("the sequence's end", async () => {
    const ch = await channelOf(page, 1);
    return ch && ch.served && ch.served.run === run && ch.served.finished;
  }, 60000);
  let next = 0;  // the emulator numbers the points of the whole experiment
  for (const [k, technique] of ["OCV", "CV"].entries()) {
    const csv = await csvOf(1 + "&step=" + (k + 1));
    const point = csv.header.indexOf("point");
    const d = await until("technique " + (k + 1) + "'s points", async () => {
      const part = await page.evaluate((key) => {
        const x = window.ferrox.data.get(key);
        return x ? { run: x.run, technique: x.technique, rows: x.rows } : null;
      }, kSim + "/1#" + k);
      return part && part.run === run && part.rows.length === csv.rows.length ? part : null;
    }, 20000);
    equal(d.technique, technique, "technique " + (k + 1));
    check(csv.rows.length > 50, technique + ": " + csv.rows.length + " rows");
    for (let i = 0; i < d.rows.length; ++i)
      if (d.rows[i][point] !== next + i || csv.rows[i][point] !== next + i)
        throw new Error(`${technique} row ${i}: point ${d.rows[i][point]} in the page, ${csv.rows[i][point]} in the CSV, want ${next + i}`);
    next += d.rows.length;
    const charts = await page.evaluate((key) => window.ferrox.plots.get(key).charts.map((c) => c.name), kSim + "/1#" + k);
    equal(charts.join(), technique === "CV" ? "voltammogram" : "Ewe against time", technique + "'s plot");
  }
  // The card counts the points of both and offers a CSV of each.
  const card = `section.panel[data-address="${kSim}"] .ch[data-channel="1"]`;
  const line = await until("the card saying the sequence ended", () =>
    page.$eval(card, (c) => (c.textContent.includes("ended") ? c.querySelector(".served").textContent : null)), 10000);
  check(line.startsWith("OCV+CV: " + next + " points, ended"), "the card says " + line);
  const links = await page.$$eval(card + " .served a", (a) => a.map((x) => new URL(x.href).search));
  equal(links.join(" "), [1, 2].map((k) => `?instrument=${kSim}&channel=1&step=${k}`).join(" "), "the card's CSV links");
  await shot(page, "sequence");
  await page.close();
});

// ------------------------------------------------------------ run

let failed = 0, skipped = 0, ran = 0;
try {
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--disable-dev-shm-usage", "--no-proxy-server"],
    userDataDir: path.join(tmp, "profile"),
  });
  for (const [i, c] of cases.entries()) {
    if (only !== undefined && Number(only) !== i) continue;
    ++ran;
    const t0 = Date.now();
    kSim = "127.0.21." + (41 + i);
    const config = path.join(tmp, "sim.json");
    // Every point numbered since its channel's start, so that a missing or
    // doubled one shows; 20 simulated seconds per second.
    fs.writeFileSync(config, JSON.stringify({ board: { numberPoints: true, timeScale: 20 } }));
    const sim = new Child(ferroxSim, ["--address", kSim, "--preset", "orca3", "--config", config]);
    children = [sim];
    try {
      await sim.waitFor(/^ready$/m);
      serve = new Child(ferrox, ["serve", kSim, "--listen", "127.0.21." + (51 + i) + ":0"]);
      children.push(serve);
      serve.url = (await serve.waitFor(/on (http:\/\/\S+\/)/))[1];
      const page = await (await fetch(serve.url)).text();
      serve.token = page.match(/name="ferrox-token" content="([0-9a-f]+)"/)[1];
      const said = await c.fn();
      const secs = ((Date.now() - t0) / 1000).toFixed(1);
      if (typeof said === "string" && said.startsWith("skipped")) {
        ++skipped;
        console.log(`skip - ${c.name} (${said}) ${secs} s`);
      } else {
        console.log(`ok   - ${c.name} ${secs} s`);
      }
    } catch (e) {
      ++failed;
      console.log(`FAIL - ${c.name}: ${e.stack || e}`);
    } finally {
      // Each stopped by its process id; the server ends cleanly.
      for (const child of children.reverse()) {
        const { code, signal } = await child.stop();
        if (child === serve && (code !== 0 || signal)) {
          ++failed;
          console.log(`FAIL - ferrox serve ended with ${code} ${signal}: ${child.err}`);
        }
      }
    }
  }
} catch (e) {
  ++failed;
  console.log("FAIL - the browser: " + (e.stack || e));
} finally {
  if (browser) await browser.close();
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(`${ran - failed - skipped} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed > 0 ? 1 : ran > 0 && skipped === ran ? kSkip : 0);
