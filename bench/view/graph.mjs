// How the viewer's graph view copes with a big session in headless Chromium:
// the time from choosing the graph view until its forces settle (the
// simulation stops: the host loses its `moving` mark), and the frames while a
// node is dragged: the time between frames, and the page's own work in each,
// its script (the animation frame's callbacks) and the browser's drawing after
// them (style, layout, paint, up to the next task). Once settled, before the
// drag, the page is left alone for a few seconds (the time between frames
// while the halos pulse) and a folder of the list is clicked twice (the time
// from the click until the frame showing it is drawn). The tree's agents are
// a quarter each working, needing you, idle and completed.
//   node bench/view/graph.mjs [nodes] [rounds]
import { launch } from "../../tests/view/page/browser.mjs";
import { serve } from "../../tests/view/page/server.mjs";
import { bigWorld } from "../../tests/view/page/fixtures.mjs";

const [nodes = 300, rounds = 5] = process.argv.slice(2).map(Number);
const w = bigWorld({ sessions: 1, agents: nodes, stopsEach: 20 });
const pick = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };

const server = await serve();
const browser = await launch();
const settles = [];
const stills = [];
const gaps = [];
const script = [];
const drawing = [];
const work = [];
const idle = [];
const clicks = [];
try {
  for (let round = 0; round < rounds; round++) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1400, height: 900 });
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
    await page.goto(`${server.url}/test.html`);
    await page.waitForFunction(() => document.querySelectorAll(".cards .node").length > 100);
    // Load D3 first, so that the time is the graph's own.
    await page.evaluate(() => new Promise((resolve) => {
      const s = document.createElement("script");
      s.src = "/d3.min.js";
      s.onload = resolve;
      document.head.appendChild(s);
    }));
    const settle = await page.evaluate(() => new Promise((resolve) => {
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
        if (moved && !moving) resolve({ stopped: performance.now() - start, still: lastChange - start });
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }));
    settles.push(settle.stopped);
    stills.push(settle.still);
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
    for (let i = 0; i < 2; i++) {
      await page.evaluate(() => {
        window.clicked = new Promise((resolve) => {
          document.addEventListener("click", (event) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve(performance.now() - event.timeStamp);
            requestAnimationFrame(() => channel.port2.postMessage(0));
          }, { capture: true, once: true });
        });
      });
      await page.click(".folder:last-child .folder-head");
      clicks.push(await page.evaluate(() => window.clicked));
    }
    // Drag a node about for a second and a half.
    const at = await page.$eval(`g.gnode[data-id="claude-code:s0/a5"] .shape`, (e) => {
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
} finally {
  await browser.close();
  await server.close();
}
const fmt = (x) => x.toFixed(1);
const spread = (xs) => `median ${fmt(pick(xs, 0.5))} ms, 90th ${fmt(pick(xs, 0.9))} ms, worst ${fmt(Math.max(...xs))} ms`;
console.log(`graph of ${nodes + 0} nodes, ${rounds} rounds`);
console.log(`settled (forces stopped) after: median ${fmt(pick(settles, 0.5))} ms, best ${fmt(Math.min(...settles))} ms, worst ${fmt(Math.max(...settles))} ms (limit 2000 ms)`);
console.log(`last visible move: median ${fmt(pick(stills, 0.5))} ms`);
console.log(`left alone, time between frames: ${spread(idle)} (limit: median 50 ms)`);
console.log(`a click on the list until drawn: ${spread(clicks)} (limit 300 ms)`);
console.log(`dragging, time between frames: ${spread(gaps)} (display: 16.7 ms)`);
console.log(`dragging, script per frame: ${spread(script)}`);
console.log(`dragging, drawing per frame: ${spread(drawing)}`);
console.log(`dragging, script and drawing per frame: ${spread(work)} (limit 16 ms)`);
