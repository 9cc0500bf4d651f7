// The three browser engines the page's benchmarks run in, behind one small
// interface: Chromium (tests/view/page/browser.mjs) and Firefox through
// puppeteer-core, WebKit's MiniBrowser through WebKitWebDriver under
// xvfb-run (Debian's firefox-esr, webkit2gtk-driver and xvfb). Each page is
// opened in a context of its own, with nothing kept from the last:
//   const browser = await openBrowser("webkit");
//   const page = await browser.page({ width: 1280, height: 800 });
//   await page.goto(url); const title = await page.eval(() => document.title);
//   await page.close(); await browser.close();
// `page.eval(fn, ...args)` runs fn in the page with JSON arguments and gives
// back its JSON result, awaiting a promise it returns.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";
import { launch } from "../../tests/view/page/browser.mjs";

export const ENGINES = ["chromium", "firefox", "webkit"];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function openBrowser(engine) {
  if (engine === "chromium") return puppeteerBrowser(await launch(), true);
  if (engine === "firefox") {
    const profile = mkdtempSync(join(tmpdir(), "kestrune-firefox-"));
    const browser = await puppeteer.launch({ browser: "firefox", executablePath: process.env.KESTRUNE_FIREFOX || "/usr/bin/firefox-esr",
      headless: true, userDataDir: profile, extraPrefsFirefox: { "browser.shell.checkDefaultBrowser": false } });
    const opened = puppeteerBrowser(browser, false);
    const close = opened.close;
    opened.close = async () => { try { await close(); } finally { rmSync(profile, { recursive: true, force: true }); } };
    return opened;
  }
  if (engine === "webkit") return webkitBrowser();
  throw new Error(`no engine "${engine}": one of ${ENGINES.join(", ")}`);
}

function puppeteerBrowser(browser, cdp) {
  return {
    async page(size) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.setViewport(size);
      return {
        raw: cdp ? page : null,
        goto: (url) => page.goto(url, { timeout: 120000 }),
        eval: (fn, ...args) => page.evaluate(fn, ...args),
        close: () => context.close(),
      };
    },
    close: () => browser.close(),
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => { const { port } = server.address(); server.close(() => resolve(port)); });
  });
}

// Every process started under `pid`, children after their parent.
function descendants(pid) {
  const out = [];
  let kids = "";
  try { kids = execFileSync("ps", ["-o", "pid=", "--ppid", String(pid)], { encoding: "utf8" }); } catch { return out; }
  for (const kid of kids.split(/\s+/).filter(Boolean).map(Number)) out.push(kid, ...descendants(kid));
  return out;
}

async function webkitBrowser() {
  const miniBrowser = process.env.KESTRUNE_MINIBROWSER ||
    execFileSync("sh", ["-c", "ls -d /usr/lib/*/webkit2gtk-4.*/MiniBrowser | head -n 1"], { encoding: "utf8" }).trim();
  if (!miniBrowser) throw new Error("no MiniBrowser: install webkit2gtk-driver, or name it in KESTRUNE_MINIBROWSER");
  const port = await freePort();
  const driver = spawn("xvfb-run", ["-a", "-s", "-screen 0 1600x1200x24", "WebKitWebDriver", `--port=${port}`],
    { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  driver.stderr.on("data", (d) => { log += d; });
  const base = `http://127.0.0.1:${port}`;
  const wd = async (method, path, body) => {
    const answer = await fetch(base + path, { method, headers: { "content-type": "application/json" },
      body: body ? JSON.stringify(body) : undefined });
    const { value } = await answer.json();
    if (value && value.error) throw new Error(`WebDriver ${method} ${path}: ${value.error}: ${value.message}`);
    return value;
  };
  for (let i = 0; ; i++) {
    try { if ((await fetch(base + "/status")).ok) break; } catch { /* not listening yet */ }
    if (i === 200) throw new Error(`WebKitWebDriver did not start: ${log}`);
    await sleep(100);
  }
  return {
    async page(size) {
      const { sessionId } = await wd("POST", "/session", { capabilities: { alwaysMatch: { browserName: "MiniBrowser",
        "webkitgtk:browserOptions": { binary: miniBrowser, args: ["--automation"] } } } });
      const at = `/session/${sessionId}`;
      await wd("POST", `${at}/timeouts`, { script: 60000, pageLoad: 300000 });
      // The function runs in the page and leaves its outcome there, to be
      // asked for until it is in: a long wait holds no request open.
      let runs = 0;
      const evaluate = async (fn, ...args) => {
        const run = `benchRun${++runs}`;
        await wd("POST", `${at}/execute/sync`, { args: [], script: `window.${run} = null;
          Promise.resolve().then(() => (${fn}).apply(null, ${JSON.stringify(args)})).then(
            (value) => { window.${run} = { value: value === undefined ? null : value }; },
            (e) => { window.${run} = { error: String(e && e.stack || e) }; });` });
        for (;;) {
          const outcome = await wd("POST", `${at}/execute/sync`, { args: [], script: `return window.${run};` });
          if (outcome && outcome.error) throw new Error(outcome.error);
          if (outcome) return outcome.value;
          await sleep(200);
        }
      };
      // The window, grown or shrunk until the page's viewport is the size asked.
      await wd("POST", `${at}/url`, { url: "about:blank" });
      let rect = await wd("POST", `${at}/window/rect`, { width: size.width, height: size.height });
      for (let i = 0; i < 5; i++) {
        const [width, height] = await evaluate(() => [innerWidth, innerHeight]);
        if (width === size.width && height === size.height) break;
        rect = await wd("POST", `${at}/window/rect`, { width: rect.width + size.width - width, height: rect.height + size.height - height });
        await sleep(200);
      }
      return {
        raw: null,
        goto: (url) => wd("POST", `${at}/url`, { url }),
        eval: evaluate,
        close: () => wd("DELETE", at).catch(() => {}),
      };
    },
    async close() {
      for (const pid of descendants(driver.pid).reverse()) { try { process.kill(pid, "SIGTERM"); } catch { /* gone */ } }
      try { process.kill(driver.pid, "SIGTERM"); } catch { /* gone */ }
    },
  };
}
