// Opens the page in headless Chromium against the static test server.
import assert from "node:assert/strict";
import { launch } from "./browser.mjs";
import { serve } from "./server.mjs";

export async function start() {
  const server = await serve();
  const browser = await launch();
  return {
    server,
    browser,
    async stop() {
      await browser.close();
      await server.close();
    },
    // A new tab on the test page with the fake source set up with `world`.
    // Options: hash (a node id), width, height, scheme ("dark"), storage (an
    // object of local storage entries), setup (code run before the page),
    // reduced (the reader prefers reduced motion).
    async open(world, { hash = null, width = 1280, height = 800, scheme = "light", storage = {}, query = "", setup = null,
      reduced = false } = {}) {
      // Each tab in a context of its own, so that no storage carries over.
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      page.once("close", () => context.close().catch(() => {}));
      page.problems = [];
      page.on("console", (m) => { if (m.type() === "error") page.problems.push(m.text()); });
      page.on("pageerror", (e) => page.problems.push(String(e)));
      await page.setViewport({ width, height });
      await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme },
        { name: "prefers-reduced-motion", value: reduced ? "reduce" : "no-preference" }]);
      await page.evaluateOnNewDocument((w, entries, code) => {
        window.fakeWorld = w;
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        if (code) (0, eval)(code);
      }, world, storage, setup);
      await page.goto(`${this.server.url}/test.html${query}${hash ? "#" + encodeURIComponent(hash) : ""}`);
      await page.waitForFunction(() => window.fake && window.fake.calls.length > 0 && document.querySelector("#session-list").childElementCount > 0);
      await settle(page);
      return page;
    },
  };
}

// Waits until the fake source has no request in flight and the page is drawn:
// longer than the page waits for a step to rest (40 ms) before asking for it,
// so that a step just moved to has been asked for, and answered. The page's
// own timers keep that order however busy the machine.
export async function settle(page) {
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50 + (window.fake.delay || 0) * 2)));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

export const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
export const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());

// Closes `page`, failing the test if it logged errors or broke its security policy.
export async function close(page) {
  const problems = page.problems.concat(await page.evaluate(() => window.fake.violations));
  await page.close();
  assert.deepEqual(problems, [], "the page logged errors or broke its security policy");
}

// Clicks `selector` and gives the time from the click's event until the
// frame after its handlers is drawn (a message posted in that frame is
// handled once it is).
export async function timeClick(page, selector) {
  await page.evaluate(() => {
    window.clicked = new Promise((resolve) => {
      document.addEventListener("click", (event) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now() - event.timeStamp);
        requestAnimationFrame(() => channel.port2.postMessage(0));
      }, { capture: true, once: true });
    });
  });
  await page.click(selector);
  return page.evaluate(() => window.clicked);
}
