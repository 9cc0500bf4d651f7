// How the viewer's graph view copes with a big session in headless Chromium,
// for two shapes of one size: a tree of eight agents under each (the agents
// a quarter each working, needing you, idle and completed), and a real
// Claude Code session's flat fan, where every subagent hangs from the session
// (`flatFan`: the document the viewer gives for such a recording). This
// checkout's page and, with --against, the page of another build (its
// src/view/assets folder) take turns in one run, each round in a fresh tab,
// and their times are given as ratios too.
//
// For each: the time from choosing the graph view until its forces settle
// (the simulation stops: the host loses its `moving` mark), and then, fitted,
// how big an agent is drawn, how much of the graph's width and height the
// nodes span, how far above the legend (the graph's foot) the lowest of them
// is drawn, and, for the fan, how far its columns lean from the top row to
// the bottom one (each row's shift from the row above, its median, added up).
// The page is left alone for a few seconds (the time between frames while the
// halos pulse) and a folder of the list is clicked twice (the time from the
// click until the frame showing it is drawn). Then `--arrive` more subagents
// start (the fan only), and once the forces settle again: how far the agents
// drawn before moved on screen, and where the new ones are. Then the frames
// while the agent nearest the graph's middle is dragged: the time between
// frames, and the page's own work in each, its script (the animation frame's
// callbacks) and the browser's drawing after them (style, layout, paint, up to
// the next task).
//   node bench/view/graph.mjs [nodes] [rounds] [width] [height] [tree|fan] [--against DIR] [--arrive N]
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { launch } from "../../tests/view/page/browser.mjs";
import { serve } from "../../tests/view/page/server.mjs";
import { addAgents, bigWorld, flatFan, laterAgents } from "../../tests/view/page/fixtures.mjs";
import { timeClick } from "../../tests/view/page/harness.mjs";

const { values: opts, positionals } = parseArgs({ allowPositionals: true, options: {
  against: { type: "string" }, arrive: { type: "string", default: "24" } } });
const [nodes = 300, rounds = 5, width = 1280, height = 800] = positionals.slice(0, 4).map(Number);
const only = positionals[4];
const arrive = Number(opts.arrive);
const SETTLE_MOST = 120e3;  // a round gives up waiting for the forces after this
const shapes = [
  { name: "tree", world: () => bigWorld({ sessions: 1, agents: nodes, stopsEach: 20 }) },
  { name: "fan", world: () => flatFan({ agents: nodes - 1 }) },
].filter((shape) => !only || shape.name === only);
const builds = [{ name: "this", assets: join(dirname(fileURLToPath(import.meta.url)), "../../src/view/assets") }];
if (opts.against) builds.unshift({ name: "against", assets: opts.against });
const pick = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
const median = (xs) => pick(xs, 0.5);

for (const build of builds) build.server = await serve({ assets: build.assets });
const browser = await launch();
try {
  for (const shape of shapes) {
    const results = new Map(builds.map((b) => [b, []]));
    for (let round = 0; round < rounds; round++) {
      // Each round the other build goes first.
      const order = round % 2 ? [...builds].reverse() : builds;
      for (const build of order) results.get(build).push(await measure(build.server, shape));
    }
    const label = shape.name === "fan" ? "flat fan" : shape.name;
    for (const build of builds) report(`${label}, ${build.name} (${build.assets})`, results.get(build));
    if (builds.length > 1) compare(label, results.get(builds[1]), results.get(builds[0]));
  }
} finally {
  await browser.close();
  for (const build of builds) await build.server.close();
}

// One round in a fresh tab: the figures above.
async function measure(server, shape) {
  const w = shape.world();
  const out = { gaps: [], script: [], drawing: [], work: [], idle: [], clicks: [] };
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width, height });
  await page.evaluateOnNewDocument((world) => {
    window.fakeWorld = world;
    // Each frame's callbacks, timed together (D3's timer takes this one),
    // and the drawing after them: a message posted at their end is handled
    // once the browser has drawn the frame.
    const raf = window.requestAnimationFrame.bind(window);
    const channel = new MessageChannel();
    let open = null;
    channel.port1.onmessage = () => { if (open) { open.drawing = performance.now() - open.end; open = null; } };
    window.frames = new Map();
    window.requestAnimationFrame = (f) => raf((t) => {
      const start = performance.now();
      f(t);
      const end = performance.now();
      let frame = window.frames.get(t);
      if (!frame) {
        frame = { t, script: 0, end, drawing: null };
        window.frames.set(t, frame);
        open = frame;
        channel.port2.postMessage(0);
      }
      frame.script += end - start;
      frame.end = end;
    });
  }, w);
  await page.goto(`${server.url}/test.html`, { timeout: SETTLE_MOST });
  await page.waitForFunction(() => document.querySelectorAll(".cards .node").length > 100, { timeout: 60e3 });
  // Load D3 first, so that the time is the graph's own.
  await page.evaluate(() => new Promise((resolve) => {
    const s = document.createElement("script");
    s.src = "/d3.min.js";
    s.onload = resolve;
    document.head.appendChild(s);
  }));
  const settle = await page.evaluate((most) => new Promise((resolve) => {
    const start = performance.now();
    document.querySelector('.view-switch button[data-id="graph"]').click();
    let last = "";
    let lastChange = start;
    let moved = false;
    const look = () => {
      const now = Array.from(document.querySelectorAll("g.gnode"), (e) => e.getAttribute("transform")).join();
      if (now !== last) { last = now; lastChange = performance.now(); }
      const moving = !!document.querySelector(".graph-host.moving");
      moved ||= moving;
      if ((moved && !moving) || performance.now() - start > most) resolve({ stopped: performance.now() - start, still: lastChange - start });
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }), SETTLE_MOST);
  out.settle = settle.stopped;
  out.still = settle.still;
  // Fitted: the agents' width on screen, the nodes' span in the graph, and
  // the lowest of them (names too, where they show) against the legend's top.
  Object.assign(out, await page.evaluate(() => {
    const svg = document.querySelector("svg.graph").getBoundingClientRect();
    const boxes = [...document.querySelectorAll("g.gnode:not(.leaving) .shape")].map((e) => e.getBoundingClientRect());
    const names = [...document.querySelectorAll("g.gnode:not(.leaving) .label")].filter((e) => e.getClientRects().length)
      .map((e) => e.getBoundingClientRect());
    const agents = [...document.querySelectorAll("g.gnode.k-agent:not(.leaving) .shape")].map((e) => e.getBoundingClientRect().width);
    const left = Math.min(...boxes.map((b) => b.left));
    const right = Math.max(...boxes.map((b) => b.right));
    const top = Math.min(...boxes.map((b) => b.top));
    const bottom = Math.max(...boxes.map((b) => b.bottom));
    const lowest = Math.max(bottom, ...names.map((b) => b.bottom));
    return { size: agents.sort((a, b) => a - b)[agents.length >> 1], across: (right - left) / svg.width, down: (bottom - top) / svg.height,
      clear: document.querySelector(".graph-foot").getBoundingClientRect().top - lowest };
  }));
  if (shape.name === "fan") Object.assign(out, lean(await agentsOf(page)));
  // Left alone: the frames while the halos pulse, for 3 s and 5 frames at least.
  const still = await page.evaluate(() => new Promise((resolve) => {
    const times = [];
    const start = performance.now();
    const watch = (t) => {
      times.push(t);
      if (performance.now() - start < 3000 || times.length < 6) requestAnimationFrame(watch);
      else resolve(times);
    };
    requestAnimationFrame(watch);
  }));
  for (let i = 1; i < still.length; i++) out.idle.push(still[i] - still[i - 1]);
  // A click on the list: from the input event until the frame after its
  // handler is drawn (a message posted in that frame is handled once it is).
  for (let i = 0; i < 2; i++) out.clicks.push(await timeClick(page, ".folder:last-child .folder-head"));
  if (shape.name === "fan" && arrive) Object.assign(out, await arrival(page, w));
  // Drag the agent nearest the graph's middle about for a second and a half.
  const at = await page.evaluate(() => {
    const svg = document.querySelector("svg.graph").getBoundingClientRect();
    const mid = { x: svg.left + svg.width / 2, y: svg.top + svg.height / 2 };
    const centres = [...document.querySelectorAll("g.gnode.k-agent:not(.leaving) .shape")].map((e) => {
      const b = e.getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
    });
    return centres.reduce((best, c) => (Math.hypot(c.x - mid.x, c.y - mid.y) < Math.hypot(best.x - mid.x, best.y - mid.y) ? c : best));
  });
  await page.evaluate(() => {
    window.frames.clear();
    const watch = () => { if (!window.stopWatch) requestAnimationFrame(watch); };
    requestAnimationFrame(watch);
  });
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  for (let i = 1; i <= 90; i++) {
    await page.mouse.move(at.x + 200 * Math.sin(i / 10), at.y + 100 * Math.cos(i / 7));
    await new Promise((r) => setTimeout(r, 16));
  }
  await page.mouse.up();
  const frames = await page.evaluate(() => { window.stopWatch = true; return [...window.frames.values()]; });
  // The first frame is the watch's own start.
  for (let i = 2; i < frames.length; i++) out.gaps.push(frames[i].t - frames[i - 1].t);
  for (const f of frames.slice(1)) {
    out.script.push(f.script);
    if (f.drawing != null) { out.drawing.push(f.drawing); out.work.push(f.script + f.drawing); }
  }
  await context.close();
  return out;
}

// The agents' centres on screen, in the order they started (their ids sort so).
function agentsOf(page) {
  return page.$$eval("g.gnode.k-agent:not(.leaving) .shape", (els) => els.map((e) => {
    const b = e.getBoundingClientRect();
    return { id: e.closest("g.gnode").dataset.id, x: (b.left + b.right) / 2, y: (b.top + b.bottom) / 2 };
  }).sort((a, b) => (a.id < b.id ? -1 : 1)));
}

// The agents' rows (centres within a pixel of each other's height), each
// left to right; how far the columns lean from the top row to the bottom one;
// and the top row's spacing.
function lean(agents) {
  const rows = [];
  for (const a of [...agents].sort((p, q) => p.y - q.y)) {
    const row = rows.at(-1);
    if (row && a.y - row.at(-1).y <= 1) row.push(a);
    else rows.push([a]);
  }
  for (const row of rows) row.sort((p, q) => p.x - q.x);
  let drift = 0;
  for (let r = 1; r < rows.length; r++) {
    const shifts = rows[r].map((a) => rows[r - 1].reduce((best, b) => (Math.abs(a.x - b.x) < Math.abs(best) ? a.x - b.x : best), Infinity));
    drift += median(shifts);
  }
  const top = rows[0];
  return { rows, lean: Math.abs(drift), spacing: top.length > 1 ? (top.at(-1).x - top[0].x) / (top.length - 1) : 0 };
}

// `arrive` more subagents start: how far the agents drawn before move on
// screen once the forces settle again, where the new ones are, and whether
// all are drawn row by row in the order they started.
async function arrival(page, w) {
  const before = await agentsOf(page);
  await page.evaluate(addAgents, laterAgents(w, arrive));
  await page.waitForFunction((n) => document.querySelectorAll("g.gnode.k-agent:not(.leaving)").length === n, { timeout: SETTLE_MOST },
    before.length + arrive);
  await page.waitForFunction(() => !document.querySelector(".graph-host.moving"), { timeout: SETTLE_MOST, polling: 100 });
  const after = await agentsOf(page);
  const at = new Map(after.map((a) => [a.id, a]));
  const moves = before.map((a) => Math.hypot(at.get(a.id).x - a.x, at.get(a.id).y - a.y));
  const svg = await page.$eval("svg.graph", (e) => e.getBoundingClientRect().left);
  const added = after.slice(before.length).map((a) => a.x - svg);
  const { rows } = lean(after);
  return { moved: median(moves), movedMost: Math.max(...moves), addedFrom: Math.min(...added), addedTo: Math.max(...added),
    inOrder: rows.flat().every((a, i) => a.id === after[i].id) };
}

function report(name, m) {
  const fmt = (x) => x.toFixed(1);
  const spread = (xs) => `median ${fmt(median(xs))} ms, 90th ${fmt(pick(xs, 0.9))} ms, worst ${fmt(Math.max(...xs))} ms`;
  const share = (xs) => `${Math.round(100 * Math.min(...xs))}-${Math.round(100 * Math.max(...xs))} %`;
  const all = (key) => m.flatMap((r) => r[key]);
  const each = (key) => m.map((r) => r[key]);
  console.log(`${name}: ${nodes} nodes at ${width} × ${height}, ${rounds} rounds`);
  console.log(`  settled (forces stopped) after: median ${fmt(median(each("settle")))} ms, best ${fmt(Math.min(...each("settle")))} ms, worst ${fmt(Math.max(...each("settle")))} ms`);
  console.log(`  last visible move: median ${fmt(median(each("still")))} ms`);
  console.log(`  fitted, an agent is ${fmt(median(each("size")))} px across (median of rounds); the nodes span ${share(each("across"))} of the graph's width, ${share(each("down"))} of its height`);
  console.log(`  the lowest drawn is ${fmt(median(each("clear")))} px above the legend's top (below it where negative)`);
  if (m[0].lean != null) {
    console.log(`  the columns lean ${fmt(median(each("lean")))} px from the top row to the bottom one (${m[0].rows.length} rows, ${fmt(median(each("spacing")))} px apart in the top row)`);
  }
  console.log(`  left alone, time between frames: ${spread(all("idle"))}`);
  console.log(`  a click on the list until drawn: ${spread(all("clicks"))}`);
  if (m[0].moved != null) {
    console.log(`  ${arrive} more start: the others move ${fmt(median(each("moved")))} px (median; most ${fmt(Math.max(...each("movedMost")))} px); ` +
      `the new ones at x ${Math.round(Math.min(...each("addedFrom")))}-${Math.round(Math.max(...each("addedTo")))}; ` +
      `row by row in the order they started: ${m.every((r) => r.inOrder) ? "yes" : "no"}`);
  }
  console.log(`  dragging, time between frames: ${spread(all("gaps"))} (display: 16.7 ms)`);
  console.log(`  dragging, script per frame: ${spread(all("script"))}`);
  console.log(`  dragging, drawing per frame: ${spread(all("drawing"))}`);
  console.log(`  dragging, script and drawing per frame: ${spread(all("work"))}`);
}

// This build's medians over the other's, measured in the same run.
function compare(name, mine, theirs) {
  const ratio = (key, flat = false) => {
    const get = (m) => median(flat ? m.flatMap((r) => r[key]) : m.map((r) => r[key]));
    return (get(mine) / get(theirs)).toFixed(2);
  };
  console.log(`${name}, this over against (medians; below 1 is quicker): settled ${ratio("settle")}, ` +
    `frames left alone ${ratio("idle", true)}, click ${ratio("clicks", true)}, frames dragging ${ratio("gaps", true)}, ` +
    `work per frame dragging ${ratio("work", true)}`);
}
