// How long the viewer's page keeps the reader waiting on a big session, at
// 1280x800 in headless Chromium, or in Firefox or WebKit with --engine
// (browsers.mjs): this checkout's page and, with --against, the page of
// another build (its src/view/assets folder), taking turns in one run; then
// the ratio of the two, the median of each round's.
// The data is written as `kestrune emit` writes Claude Code's hooks
// (recording.mjs): a flat fan, one session whose subagents all hang from it,
// and a recording of many sessions with that one the newest. A running
// `kestrune view` (KESTRUNE_BIN, else build/kestrune) serves it; a small
// proxy in front of it serves each build's page files with the viewer's own
// headers, so both pages read the same answers the same way, and puts the
// bench's own watch (watchCards) in each page before its script, the same in
// every engine.
//
// Each page is opened at the big session, cards shown, in a fresh context.
// The first render is timed in the page, from the navigation and from the
// arrival of the answer it drew (the answer's last byte), until the cards
// are in the document and until they are on the page: the frame drawn after
// they are all in the document has been painted. The longest task between
// the two is given as well where the engine reports tasks (Chromium). A
// refresh is timed from the arrival of the answer after an event appended to
// the log until its card shows it, painted.
//   node bench/view/page.mjs [--engine chromium|firefox|webkit] [--against DIR] [--agents N] [--others N]
//     [--rounds N] [--refreshes N] [--cpu] [--fan-only]
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer, request } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { ENGINES, openBrowser } from "./browsers.mjs";
import { writeRecording } from "./recording.mjs";

const top = join(dirname(fileURLToPath(import.meta.url)), "../..");
const { values: opts } = parseArgs({ options: {
  against: { type: "string" }, agents: { type: "string", default: "2000" }, others: { type: "string", default: "40" },
  rounds: { type: "string", default: "5" }, refreshes: { type: "string", default: "5" }, cpu: { type: "boolean", default: false },
  engine: { type: "string", default: "chromium" }, "fan-only": { type: "boolean", default: false } } });
if (!ENGINES.includes(opts.engine)) throw new Error(`--engine is one of ${ENGINES.join(", ")}`);
if (opts.cpu && opts.engine !== "chromium") throw new Error("--cpu traces Chromium only");
const BIN = process.env.KESTRUNE_BIN || join(top, "build/kestrune");
if (!existsSync(BIN)) throw new Error(`no program at ${BIN}: build it, or name it in KESTRUNE_BIN`);
const builds = [["this", join(top, "src/view/assets")]];
if (opts.against) builds.unshift(["against", opts.against]);
const PAGE_FILES = ["/", "/index.html", "/app.js", "/app.css", "/d3.min.js", "/icon.svg"];

// `kestrune view` on a data folder; resolves to its address and key.
function view(home) {
  const child = spawn(BIN, ["view", "--port", "0"], {
    env: { ...process.env, KESTRUNE_HOME: home, KESTRUNE_NO_BROWSER: "1" }, stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/Kestrune viewer: http:\/\/([\d.]+):(\d+)\/\?key=(\w+)/);
      if (m) resolve({ child, host: m[1], port: Number(m[2]), key: m[3] });
    });
    child.on("exit", (code) => reject(new Error(`view ended with ${code}: ${out}`)));
  });
}

function ask(viewer, path, headers = {}) {
  return new Promise((resolve, reject) => {
    request({ host: viewer.host, port: viewer.port, path, headers: { "X-Kestrune-Key": viewer.key, ...headers } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on("error", reject).end();
  });
}

// A build's page files with the headers the viewer gives its own, the page
// running `watch` first, and every other request passed on to the viewer.
async function proxy(viewer, assets, watch) {
  const files = new Map();
  for (const path of PAGE_FILES) {
    const { headers } = await ask(viewer, path);
    delete headers["content-length"];
    delete headers.connection;
    let body = readFileSync(join(assets, path === "/" ? "/index.html" : path));
    if (path === "/" || path === "/index.html") {
      body = Buffer.from(body.toString().replace("<script", '<script src="/bench-watch.js"></script>\n<script'));
    }
    files.set(path, { headers, body });
  }
  const { headers } = await ask(viewer, "/app.js");
  delete headers["content-length"];
  delete headers.connection;
  files.set("/bench-watch.js", { headers, body: Buffer.from(watch) });
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const file = req.method === "GET" && files.get(path);
    if (file) { res.writeHead(200, file.headers); res.end(file.body); return; }
    const headers = { ...req.headers, host: `${viewer.host}:${viewer.port}` };
    if (headers.origin) headers.origin = `http://${headers.host}`;
    const out = request({ host: viewer.host, port: viewer.port, method: req.method, path: req.url, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on("error", () => res.destroy());
    req.pipe(out);
    res.on("close", () => out.destroy());
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => { server.closeAllConnections(); server.close(); } };
}

// Set up in the page before its script: marks when the cards are all in the
// document and when the frame after that has been painted, and the tasks.
function watchCards(count) {
  window.benchLong = [];
  if (PerformanceObserver.supportedEntryTypes.includes("longtask")) {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.benchLong.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask", buffered: true });
  }
  const cards = document.getElementsByClassName("node");
  // Whether a frame is being drawn: from its first callback until a message
  // posted then is handled, which is once the frame is painted. A new frame
  // is told by its time, which all its callbacks are given.
  const frame = window.requestAnimationFrame.bind(window);
  const framed = new MessageChannel();
  let framing = false;
  let frameTime = null;
  let frames = 0;
  // What runs as the next frame starts, before the page's own callbacks.
  let atNextFrame = [];
  framed.port1.onmessage = () => { framing = false; };
  const frameStarts = (t) => {
    if (t === frameTime) return;
    frameTime = t;
    frames++;
    framing = true;
    framed.port2.postMessage(0);
    const due = atNextFrame.filter((e) => e.frame < frames);
    atNextFrame = atNextFrame.filter((e) => e.frame >= frames);
    for (const e of due) e.run();
  };
  window.requestAnimationFrame = (callback) => frame((t) => {
    frameStarts(t);
    callback(t);
  });
  // Resolves once `ready()` holds after a change of the page, with the times
  // it was in the document and painted: at the end of the frame it was made
  // in, or of the next one. That frame has ended when a message posted in it
  // is handled or, whichever comes first, when the frame after it starts:
  // Firefox may run that frame first after a long one.
  window.benchWhen = (ready) => new Promise((resolve) => {
    const seen = () => {
      observer.disconnect();
      const inDocument = performance.now();
      let done = false;
      const painted = () => {
        if (done) return;
        done = true;
        const at = performance.now();
        performance.mark("bench-painted");
        resolve({ inDocument, painted: at });
      };
      const inFrame = () => {
        const message = new MessageChannel();
        message.port1.onmessage = painted;
        message.port2.postMessage(0);
        atNextFrame.push({ frame: frames, run: painted });
        window.requestAnimationFrame(() => {});
      };
      if (framing) inFrame();
      else window.requestAnimationFrame(inFrame);
    };
    const observer = new MutationObserver(() => { if (ready()) seen(); });
    observer.observe(document, { childList: true, subtree: true, characterData: true });
  });
  window.benchFirst = window.benchWhen(() => cards.length >= count);
  // The arrival of the latest answer of the graph before `at`.
  window.benchArrival = (at) => performance.getEntriesByType("resource")
    .filter((e) => e.name.includes("/api/graph") && e.responseEnd <= at).map((e) => e.responseEnd).pop();
}

// Traces the page's main thread from here on.
async function startTrace(page) {
  const session = await page.createCDPSession();
  const events = [];
  session.on("Tracing.dataCollected", (d) => events.push(...d.value));
  await session.send("Tracing.start", { transferMode: "ReportEvents",
    traceConfig: { includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink.user_timing", "v8.execute"] } });
  return { session, events };
}

const KINDS = { script: ["FunctionCall", "RunMicrotasks", "TimerFire", "FireAnimationFrame", "EventDispatch", "v8.execute"],
  style: ["UpdateLayoutTree"], layout: ["Layout"], paint: ["PrePaint", "Paint", "Layerize", "Commit"] };

// The CPU time the page's main thread spent from `from` until `to` (its
// performance.now() times) in all, and by kind: each event's own time, less
// that of the events within it.
async function mainThreadTime({ session, events }, from, to) {
  const done = new Promise((r) => session.once("Tracing.tracingComplete", r));
  await session.send("Tracing.end");
  await done;
  const mark = events.find((e) => e.name === "bench-painted");
  const shift = mark.ts - to * 1000;
  const [start, end] = [from * 1000 + shift, mark.ts];
  const mine = events.filter((e) => e.pid === mark.pid && e.tid === mark.tid && e.ph === "X" && e.tdur != null &&
    e.ts >= start && e.ts <= end).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const own = new Map();
  const open = [];
  for (const e of mine) {
    while (open.length && open[open.length - 1].ts + open[open.length - 1].dur <= e.ts) open.pop();
    own.set(e, (own.get(e) || 0) + e.tdur);
    if (open.length) own.set(open[open.length - 1], own.get(open[open.length - 1]) - e.tdur);
    open.push(e);
  }
  const sums = { all: 0, script: 0, style: 0, layout: 0, paint: 0 };
  for (const [e, t] of own) {
    sums.all += t / 1000;
    for (const [kind, names] of Object.entries(KINDS)) if (names.includes(e.name)) sums[kind] += t / 1000;
  }
  return sums;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

async function scenario(label, home, browser, settings) {
  const root = writeRecording(home, settings);
  const log = join(home, "events", readdirSync(join(home, "events")).find((f) => root.endsWith(f.slice("claude-code-".length, -".jsonl".length))));
  const viewer = await view(home);
  const proxies = [];
  const times = Object.fromEntries(builds.map(([name]) => [name, { nav: [], doc: [], data: [], long: [], refresh: [], cpu: [] }]));
  try {
    // The viewer's first answer folds the logs; the pages get the kept one.
    const doc = JSON.parse((await ask(viewer, `/api/graph?root=${encodeURIComponent(root)}`)).body);
    const count = Object.keys(doc.nodes).length;
    const bytes = JSON.stringify(doc).length;
    const watch = `(${watchCards})(${count});\n`;
    for (const [, assets] of builds) proxies.push(await proxy(viewer, assets, watch));
    let step = 0;
    for (let round = 0; round < Number(opts.rounds); round++) {
      for (const [i, [name]] of builds.entries()) {
        const page = await browser.page({ width: 1280, height: 800 });
        const trace = opts.cpu ? await startTrace(page.raw) : null;
        await page.goto(`${proxies[i].url}/?key=${viewer.key}&view=cards#${encodeURIComponent(root)}`);
        const first = await page.eval(async () => {
          const t = await window.benchFirst;
          const arrival = window.benchArrival(t.inDocument);
          const long = window.benchLong.filter((e) => e.start + e.duration >= arrival && e.start <= t.painted);
          return { ...t, arrival, long: Math.max(0, ...long.map((e) => e.duration)) };
        });
        if (trace) times[name].cpu.push(await mainThreadTime(trace, first.arrival, first.painted));
        const row = times[name];
        row.nav.push(first.painted);
        row.doc.push(first.inDocument);
        row.data.push(first.painted - first.arrival);
        row.long.push(first.long);
        // Let the stream's own refresh end before changing anything.
        await new Promise((r) => setTimeout(r, 1500));
        for (let r = 0; r < Number(opts.refreshes); r++) {
          const agent = `${root}/agent${count - 2 - (step % 100)}`;
          const text = `Bench step ${++step}`;
          await page.eval((agent, text) => {
            window.benchShown = window.benchWhen(() => {
              const card = document.querySelector(`.cards .node[data-id="${CSS.escape(agent)}"]`);
              return !!card && card.textContent.includes(text);
            }).then((t) => t.painted - window.benchArrival(t.inDocument));
          }, agent, text);
          appendFileSync(log, JSON.stringify({ v: 1, id: `01ZZZZZZZZBENCH${String(step).padStart(11, "0")}`, ts: new Date().toISOString(),
            type: "tasks.updated", node: agent, source: { provider: "claude-code", adapter: "claude-code@1" },
            data: { items: [{ id: "1", text, active_text: text, status: "in_progress" }] } }) + "\n");
          row.refresh.push(await page.eval(() => window.benchShown));
        }
        await page.close();
      }
    }
    console.log(`${label}: ${count} nodes, a ${(bytes / 1e6).toFixed(1)} MB answer, ${doc.stops.length} steps, ${Object.keys(doc.sessions).length} sessions`);
    const show = (xs) => `${median(xs).toFixed(0).padStart(5)} ms (${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)})`;
    for (const [name, assets] of builds) {
      const t = times[name];
      console.log(`  ${name === "this" ? "this page" : assets}`);
      console.log(`    navigation to cards in the document ${show(t.doc)}`);
      console.log(`    navigation to cards painted         ${show(t.nav)}`);
      console.log(`    answer to cards painted             ${show(t.data)}${t.long.some((x) => x) ? `   longest task between ${show(t.long)}` : ""}`);
      if (t.cpu.length) {
        const part = (kind) => `${kind} ${median(t.cpu.map((c) => c[kind])).toFixed(0)}`;
        console.log(`    main thread's CPU between           ${show(t.cpu.map((c) => c.all))}: ${["script", "style", "layout", "paint"].map(part).join(", ")}`);
      }
      if (t.refresh.length) console.log(`    refresh, answer to painted          ${show(t.refresh)}`);
    }
    if (builds.length === 2) {
      // Each round's pages ran side by side: the ratio of this page's time to
      // the other's, round by round, then their median.
      const ratio = (key) => median(times.this[key].map((x, i) => x / times.against[key][i])).toFixed(2);
      console.log(`  this page / the other (median of ${opts.rounds} rounds): navigation to cards painted ${ratio("nav")},` +
        ` to cards in the document ${ratio("doc")}`);
    }
  } finally {
    for (const p of proxies) p.close();
    viewer.child.kill("SIGTERM");
  }
}

const work = mkdtempSync(join(tmpdir(), "kestrune-page-bench-"));
const browser = await openBrowser(opts.engine);
try {
  console.log(`${opts.engine}, medians of ${opts.rounds} runs (least-most), ${opts.refreshes} refreshes a run; builds taking turns`);
  await scenario("flat fan", join(work, "fan"), browser, { agents: Number(opts.agents), others: 0 });
  if (!opts["fan-only"]) {
    await scenario("recording", join(work, "recording"), browser, { agents: Number(opts.agents), others: Number(opts.others) });
  }
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
