// The page against a running `kestrune view` on a small data folder: the key
// flow, the list, a live append showing up, and no breach of the page's
// content security policy. The program's path comes as KESTRUNE_BIN.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "./browser.mjs";

const BIN = process.env.KESTRUNE_BIN;
const home = mkdtempSync(join(tmpdir(), "kestrune-page-"));
const env = { ...process.env, KESTRUNE_HOME: home, KESTRUNE_NO_BROWSER: "1" };
let viewer;
let link;
let browser;

function hook(payload) {
  execFileSync(BIN, ["emit", "--provider", "claude-code"], { env, input: JSON.stringify(payload) });
}

before(async () => {
  assert.ok(BIN, "KESTRUNE_BIN names the program");
  hook({ session_id: "page-1", hook_event_name: "SessionStart", cwd: "/src/app", source: "startup" });
  hook({ session_id: "page-1", hook_event_name: "UserPromptSubmit", prompt: "fix the tests" });
  hook({ session_id: "page-1", hook_event_name: "PreToolUse", tool_name: "Task", tool_use_id: "t1",
    tool_input: { subagent_type: "Explore", description: "Find the failing test" } });
  viewer = spawn(BIN, ["view", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  link = await new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error(`no link within 20 s: ${out}${err}`)), 20000);
    viewer.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/Kestrune viewer: (http:\/\/\S+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    viewer.stderr.on("data", (chunk) => { err += chunk; });
    viewer.on("exit", (code) => { clearTimeout(timer); reject(new Error(`view ended with ${code}: ${out}${err}`)); });
  });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (viewer && viewer.exitCode == null) viewer.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
});

test("the printed link opens the page, which follows new events", async () => {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener("securitypolicyviolation", (e) => console.error(`policy: ${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(link);
  const key = new URL(link).searchParams.get("key");
  await page.waitForFunction(() => document.querySelectorAll("#session-list button.session").length === 1);
  assert.equal(await page.evaluate(() => location.search), "");
  assert.equal(await page.evaluate(() => localStorage.getItem("kestruneKey")), key);
  assert.equal(await page.$eval(".folder-name", (e) => e.textContent), "app");
  await page.waitForFunction(() => document.querySelector("#mode").textContent === "Live");
  await page.waitForFunction(() => document.querySelector(".cards .node") && document.querySelector(".session-name").textContent === "app");
  assert.equal(await page.$eval("#banner", (e) => e.hidden), true);

  // A second session recorded now shows up without a reload.
  hook({ session_id: "page-2", hook_event_name: "SessionStart", cwd: "/src/site", source: "startup" });
  await page.waitForFunction(() => document.querySelectorAll("#session-list button.session").length === 2, { timeout: 10000 });
  assert.deepEqual(await page.$$eval(".folder-name", (els) => els.map((e) => e.textContent)), ["site", "app"]);
  // And an event of the shown session lands in its timeline.
  const before = await page.$eval("#step-count", (e) => e.textContent);
  hook({ session_id: "page-1", hook_event_name: "Stop" });
  await page.waitForFunction((b) => document.querySelector("#step-count").textContent !== b, { timeout: 10000 }, before);

  // A past step comes from the viewer too.
  await page.keyboard.press("Home");
  await page.waitForFunction(() => document.querySelector("#mode").textContent.startsWith("Viewing "));
  await page.waitForFunction(() => document.querySelector(".as-of"));

  // A reload keeps the key it stored.
  await page.goto(new URL("/", link).href);
  await page.waitForFunction(() => document.querySelectorAll("#session-list button.session").length === 2);
  assert.deepEqual(problems, []);
  await context.close();
});
