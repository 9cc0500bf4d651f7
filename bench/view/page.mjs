// How long the viewer's page takes to draw a big document in headless
// Chromium: the first full render once the graph arrives, and a refresh on a
// change notice (a new event in the shown tree). Each time runs from the
// moment the document is handed to the page to the end of the next painted
// frame.
//   node bench/view/page.mjs [sessions] [nodes] [stops]
import { launch } from "../../tests/view/page/browser.mjs";
import { serve } from "../../tests/view/page/server.mjs";
import { bigWorld } from "../../tests/view/page/fixtures.mjs";

const [sessions = 100, agents = 2000, stopsEach = 400] = process.argv.slice(2).map(Number);
const w = bigWorld({ sessions, agents, stopsEach });
const ROUNDS = 7;
const REFRESHES = 15;

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const server = await serve();
const browser = await launch();
const firsts = [];
const refreshes = [];
try {
  for (let round = 0; round < ROUNDS; round++) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1400, height: 900 });
    await page.evaluateOnNewDocument((world) => {
      window.fakeWorld = world;
      window.benchTimes = [];
      Object.defineProperty(window, "fake", {
        configurable: true,
        set(v) {
          Object.defineProperty(window, "fake", { value: v, writable: true, configurable: true });
          v.afterResolve = (until) => {
            if (until != null) return;
            requestAnimationFrame(() => setTimeout(() => window.benchTimes.push(performance.now() - v.resolvedAt)));
          };
        },
      });
    }, w);
    await page.goto(`${server.url}/test.html`);
    // The stream opening asks for a refresh too: wait for both to be drawn.
    await page.waitForFunction(() => window.benchTimes.length >= 2 && document.querySelectorAll(".cards .node").length > 1000);
    firsts.push(await page.evaluate(() => window.benchTimes[0]));
    for (let i = 0; i < (round === 0 ? REFRESHES : 3); i++) {
      const n = await page.evaluate((i) => {
        const t = window.fake.world.trees[window.fake.world.roots[0]];
        const last = t.stops[t.stops.length - 1];
        t.stops = t.stops.concat([{ ...last, id: `new${i}`, ts: new Date().toISOString(), label: `news ${i}` }]);
        const node = t.nodes[last.node];
        node.headline = `changed ${i}`;
        window.fake.change();
        return window.benchTimes.length;
      }, i);
      await page.waitForFunction((n) => window.benchTimes.length > n, {}, n);
      refreshes.push(await page.evaluate(() => window.benchTimes[window.benchTimes.length - 1]));
    }
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
const fmt = (x) => `${x.toFixed(1)} ms`;
console.log(`document: ${sessions} sessions, ${agents} nodes in the shown tree, ${stopsEach} stops`);
console.log(`first full render: median ${fmt(median(firsts))} (min ${fmt(Math.min(...firsts))}, max ${fmt(Math.max(...firsts))}, ${firsts.length} runs); budget 300 ms`);
console.log(`refresh:           median ${fmt(median(refreshes))} (min ${fmt(Math.min(...refreshes))}, max ${fmt(Math.max(...refreshes))}, ${refreshes.length} runs); budget 100 ms`);
