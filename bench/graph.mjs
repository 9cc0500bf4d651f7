// How the viewer's graph view copes with a big session in headless Chromium:
// the time from choosing the graph view until its forces settle (the
// simulation stops, so the nodes stop moving), and the frames while a node is
// dragged: the time between frames and the script's time within each.
//   node bench/graph.mjs [nodes] [rounds]
import { launch } from "../tests/view/page/browser.mjs";
import { serve } from "../tests/view/page/server.mjs";
import { bigWorld } from "../tests/view/page/fixtures.mjs";

const [nodes = 300, rounds = 5] = process.argv.slice(2).map(Number);
const w = bigWorld({ sessions: 1, agents: nodes, stopsEach: 20 });
const pick = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };

const server = await serve();
const browser = await launch();
const settles = [];
const gaps = [];
const work = [];
try {
  for (let round = 0; round < rounds; round++) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1400, height: 900 });
    await page.evaluateOnNewDocument((world) => {
      window.fakeWorld = world;
      // Every animation frame's callbacks, timed (D3's timer takes this one).
      const raf = window.requestAnimationFrame.bind(window);
      window.frameWork = [];
      window.requestAnimationFrame = (f) => raf((t) => {
        const start = performance.now();
        f(t);
        window.frameWork.push(performance.now() - start);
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
      let lastChange = performance.now();
      let still = 0;
      const look = () => {
        const first = document.querySelectorAll("g.gnode");
        const now = Array.from(first, (e) => e.getAttribute("transform")).join();
        if (first.length && now === last) still++;
        else { still = 0; last = now; lastChange = performance.now(); }
        if (still >= 30) resolve(lastChange - start);
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }));
    settles.push(settle);
    // Drag a node about for a second and a half.
    const at = await page.$eval(`g.gnode[data-id="claude-code:s0/a5"] .shape`, (e) => {
      const b = e.getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
    });
    await page.evaluate(() => {
      window.frameWork = [];
      window.gaps = [];
      let last = null;
      const raf = window.requestAnimationFrame;
      const watch = (t) => { if (last != null) window.gaps.push(t - last); last = t; if (!window.stopWatch) raf(watch); };
      raf(watch);
    });
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    for (let i = 1; i <= 90; i++) {
      await page.mouse.move(at.x + 200 * Math.sin(i / 10), at.y + 100 * Math.cos(i / 7));
      await new Promise((r) => setTimeout(r, 16));
    }
    await page.mouse.up();
    const frames = await page.evaluate(() => { window.stopWatch = true; return { gaps: window.gaps, work: window.frameWork }; });
    gaps.push(...frames.gaps.slice(1));
    work.push(...frames.work);
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
const fmt = (x) => x.toFixed(1);
console.log(`graph of ${nodes + 0} nodes, ${rounds} rounds`);
console.log(`settled after: median ${fmt(pick(settles, 0.5))} ms, worst ${fmt(Math.max(...settles))} ms (limit 2000 ms)`);
console.log(`dragging, time between frames: median ${fmt(pick(gaps, 0.5))} ms, 95th ${fmt(pick(gaps, 0.95))} ms, worst ${fmt(Math.max(...gaps))} ms`);
console.log(`dragging, script time per frame: median ${fmt(pick(work, 0.5))} ms, 95th ${fmt(pick(work, 0.95))} ms, worst ${fmt(Math.max(...work))} ms (limit 16 ms)`);
