// The page with its own data source, served as the viewer serves it, before
// the viewer's routes answer: the run key moves from the address into
// storage, and the page says what is wrong.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch } from "./browser.mjs";
import { serve } from "./server.mjs";

let server;
let browser;
before(async () => {
  server = await serve({ key: "c0ffee" });
  browser = await launch();
});
after(async () => {
  await browser.close();
  await server.close();
});

async function tab(context, path) {
  const page = await context.newPage();
  page.problems = [];
  page.on("console", (m) => {
    // The routes' refusals are expected here; anything else is not.
    if (m.type() === "error" && !/status of 40[34]/.test(m.text())) page.problems.push(m.text());
  });
  page.on("pageerror", (e) => page.problems.push(String(e)));
  await page.goto(server.url + path);
  await page.waitForFunction(() => !document.getElementById("banner").hidden);
  return page;
}

test("the key moves from the address to storage and serves later tabs", async () => {
  const context = await browser.createBrowserContext();
  const first = await tab(context, "/?key=c0ffee&view=cards#claude-code%3Aabc");
  assert.equal(await first.evaluate(() => location.pathname + location.search + location.hash), "/?view=cards#claude-code%3Aabc");
  assert.equal(await first.evaluate(() => localStorage.getItem("kestruneKey")), "c0ffee");
  assert.equal(await first.$eval("#banner", (e) => e.textContent),
    "Can't reach the viewer: 404 Not found. Is kestrune view still running?");
  assert.equal(await first.$eval("#mode", (e) => e.textContent), "Reconnecting…");
  const graph = server.requests.find((r) => r.path === "/api/graph");
  assert.equal(graph.key, "c0ffee");
  assert.ok(server.requests.some((r) => r.path === "/api/stream" && r.key === "c0ffee"));

  const second = await tab(context, "/");
  assert.match(await second.$eval("#banner", (e) => e.textContent), /^Can't reach the viewer: 404/);
  for (const page of [first, second]) assert.deepEqual(page.problems, []);
  await context.close();
});

test("without the key the page asks for the printed link", async () => {
  const context = await browser.createBrowserContext();
  const page = await tab(context, "/index.html");
  assert.equal(await page.$eval("#banner", (e) => e.textContent),
    "Open this page with the link kestrune view printed: it carries the key for this run.");
  assert.deepEqual(await page.$$eval("#banner code", (els) => els.map((e) => e.textContent)), ["kestrune view"],
    "the command shows as code, not between backticks");
  assert.deepEqual(page.problems, []);
  await context.close();
});

const isLive = () => document.getElementById("mode").textContent === "Live";

// Runs `run(page, taken, context)` on a tab live on a viewer whose port another
// viewer may take over (`taken.rekey`); `before` runs in the tab ahead of the
// page. The tab must log no error.
async function takenOver(run, before = null) {
  const taken = await serve({ key: "c0ffee", stream: true });
  const context = await browser.createBrowserContext();
  try {
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    if (before) await page.evaluateOnNewDocument(before);
    await page.goto(taken.url + "/?key=c0ffee");
    await page.waitForFunction(isLive);
    await run(page, taken, context);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await taken.close();
  }
}

// The new viewer's link, opened in another tab of the same browser: it
// stores the new key, and is live.
async function openNewLink(context, taken) {
  const next = await context.newPage();
  await next.goto(taken.url + "/?key=f00d");
  await next.waitForFunction(isLive);
}

test("a page left open when another viewer takes the port over asks for the printed link", () => takenOver(async (page, taken, context) => {
  // The new viewer refuses the old key: the browser won't retry that stream.
  taken.rekey("f00d");
  await page.waitForFunction(() => document.getElementById("banner").textContent.startsWith("Open this page"), { timeout: 60e3 });
  assert.equal(await page.$eval("#banner", (e) => e.textContent),
    "Open this page with the link kestrune view printed: it carries the key for this run.");
  assert.equal(await page.$eval("#mode", (e) => e.textContent), "Reconnecting…");
  // The new link, opened in another tab, stores the new key: the old tab's
  // stream is tried again with it and is live again, without a reload.
  await openNewLink(context, taken);
  await page.bringToFront();
  await page.waitForFunction(isLive, { timeout: 60e3 });
  // The refresh its return asks for is answered with the new key.
  await page.waitForFunction(() => document.getElementById("banner").textContent.startsWith("Can't reach the viewer: 404"), { timeout: 60e3 });
  assert.ok(taken.requests.some((r) => r.path === "/api/stream" && r.key === "f00d"));
}));

// A refused stream waits longer each time before it is tried again, up to a
// minute. The reader who opened the new link in another tab and comes back
// finds this one live within moments all the same: it tries again when the
// other tab stores the key, and, should that word not reach it, when it is
// shown again. Here the page's waits of 8 s or more last an hour: live again,
// it can only have tried at once.
for (const { name, hearsStorage } of [
  { name: "when another tab stores the new key", hearsStorage: true },
  { name: "when it is shown again", hearsStorage: false },
]) {
  const before = () => {
    const later = window.setTimeout;
    window.setTimeout = (f, ms, ...rest) => later(f, ms >= 8000 ? 3600e3 : ms, ...rest);
    if (window.deaf) window.addEventListener("storage", (event) => event.stopImmediatePropagation(), true);
  };
  test(`a taken-over tab is live again at once ${name}`, () => takenOver(async (page, taken, context) => {
    taken.rekey("f00d");
    // The browser's own try and two more, 2 s and 4 s apart, all refused:
    // the next one is an hour away.
    const refused = () => taken.requests.filter((r) => r.path === "/api/stream" && r.key === "c0ffee").length;
    const deadline = Date.now() + 60e3;
    while (refused() < 4 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(refused() >= 4, "the old key's stream is tried again, less often each time");

    await openNewLink(context, taken);
    if (!hearsStorage) {
      assert.equal(await page.$eval("#mode", (e) => e.textContent), "Reconnecting…", "the storage event didn't reach it");
    }
    await page.bringToFront();
    await page.waitForFunction(isLive, { timeout: 60e3 });
    // The refresh its return asks for is answered with the new key.
    await page.waitForFunction(() => document.getElementById("banner").textContent.startsWith("Can't reach the viewer: 404"), { timeout: 60e3 });
  }, `window.deaf = ${!hearsStorage}; (${before})();`));
}
