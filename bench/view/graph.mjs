// How the viewer's graph view copes with a big session in headless Chromium,
// for two shapes of one size: a tree of eight agents under each (the agents
// a quarter each working, needing you, idle and completed), and a real
// Claude Code session's flat fan, where every subagent hangs from the session
// (`flatFan`: the document the viewer gives for such a recording). For each:
// the time from choosing the graph view until its forces settle (the
// simulation stops: the host loses its `moving` mark), and then, fitted, how
// big an agent is drawn and how much of the graph's width and height the
// nodes span; the page is left alone for a few seconds (the time between
// frames while the halos pulse) and a folder of the list is clicked twice (the
// time from the click until the frame showing it is drawn). Then the frames
// while a node is dragged: the time between frames, and the page's own work in
// each, its script (the animation frame's callbacks) and the browser's drawing
// after them (style, layout, paint, up to the next task).
//   node bench/view/graph.mjs [nodes] [rounds] [width] [height] [tree|fan]
import { launch } from "../../tests/view/page/browser.mjs";
import { serve } from "../../tests/view/page/server.mjs";
import { bigWorld, flatFan } from "../../tests/view/page/fixtures.mjs";
import { timeClick } from "../../tests/view/page/harness.mjs";

const [nodes = 300, rounds = 5, width = 1280, height = 800] = process.argv.slice(2, 6).map(Number);
const only = process.argv[6];
const SETTLE_MOST = 120e3;  // a round gives up waiting for the forces after this
const shapes = [
  { name: "tree", world: () => bigWorld({ sessions: 1, agents: nodes, stopsEach: 20 }) },
  { name: "fan", world: () => flatFan({ agents: nodes - 1 }) },
].filter((shape) => !only || shape.name === only);
const pick = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };

const server = await serve();
const browser = await launch();
try {
  for (const shape of shapes) report(shape.name === "fan" ? "flat fan" : shape.name, await measure(shape.world()));
} finally {
  await browser.close();
  await server.close();
}

async function measure(w) {
  const settles = [];
  const stills = [];
  const gaps = [];
  const script = [];
  const drawing = [];
  const work = [];
  const idle = [];
  const clicks = [];
  const sizes = [];
  const spans = [];
  for (let round = 0; round < rounds; round++) {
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
    settles.push(settle.stopped);
    stills.push(settle.still);
    // Fitted: the agents' width on screen, and the nodes' span in the graph.
    const fitted = await page.evaluate(() => {
      const svg = document.querySelector("svg.graph").getBoundingClientRect();
      const boxes = [...document.querySelectorAll("g.gnode:not(.leaving) .shape")].map((e) => e.getBoundingClientRect());
      const agents = [...document.querySelectorAll("g.gnode.k-agent:not(.leaving) .shape")].map((e) => e.getBoundingClientRect().width);
      const left = Math.min(...boxes.map((b) => b.left));
      const right = Math.max(...boxes.map((b) => b.right));
      const top = Math.min(...boxes.map((b) => b.top));
      const bottom = Math.max(...boxes.map((b) => b.bottom));
      return { size: agents.sort((a, b) => a - b)[agents.length >> 1], across: (right - left) / svg.width, down: (bottom - top) / svg.height };
    });
    sizes.push(fitted.size);
    spans.push(fitted);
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
    for (let i = 1; i < still.length; i++) idle.push(still[i] - still[i - 1]);
    // A click on the list: from the input event until the frame after its
    // handler is drawn (a message posted in that frame is handled once it is).
    for (let i = 0; i < 2; i++) clicks.push(await timeClick(page, ".folder:last-child .folder-head"));
    // Drag a node about for a second and a half.
    const at = await page.$eval("g.gnode.k-agent:nth-child(6) .shape", (e) => {
      const b = e.getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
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
    for (let i = 2; i < frames.length; i++) gaps.push(frames[i].t - frames[i - 1].t);
    for (const f of frames.slice(1)) {
      script.push(f.script);
      if (f.drawing != null) { drawing.push(f.drawing); work.push(f.script + f.drawing); }
    }
    await context.close();
  }
  return { settles, stills, gaps, script, drawing, work, idle, clicks, sizes, spans };
}

function report(name, m) {
  const fmt = (x) => x.toFixed(1);
  const spread = (xs) => `median ${fmt(pick(xs, 0.5))} ms, 90th ${fmt(pick(xs, 0.9))} ms, worst ${fmt(Math.max(...xs))} ms`;
  const share = (xs) => `${Math.round(100 * Math.min(...xs))}-${Math.round(100 * Math.max(...xs))} %`;
  console.log(`${name} of ${nodes} nodes at ${width} × ${height}, ${rounds} rounds`);
  console.log(`  settled (forces stopped) after: median ${fmt(pick(m.settles, 0.5))} ms, best ${fmt(Math.min(...m.settles))} ms, worst ${fmt(Math.max(...m.settles))} ms`);
  console.log(`  last visible move: median ${fmt(pick(m.stills, 0.5))} ms`);
  console.log(`  fitted, an agent is ${fmt(pick(m.sizes, 0.5))} px across (median of rounds); the nodes span ${share(m.spans.map((s) => s.across))} of the graph's width, ${share(m.spans.map((s) => s.down))} of its height`);
  console.log(`  left alone, time between frames: ${spread(m.idle)} (limit: median 50 ms)`);
  console.log(`  a click on the list until drawn: ${spread(m.clicks)} (limit 300 ms)`);
  console.log(`  dragging, time between frames: ${spread(m.gaps)} (display: 16.7 ms)`);
  console.log(`  dragging, script per frame: ${spread(m.script)}`);
  console.log(`  dragging, drawing per frame: ${spread(m.drawing)}`);
  console.log(`  dragging, script and drawing per frame: ${spread(m.work)} (limit 16 ms)`);
}
