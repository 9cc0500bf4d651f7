// The page against a running `kestrune view` on a small data folder: the key
// flow, the list, a live append showing up, and no breach of the page's
// content security policy. The program's path comes as KESTRUNE_BIN.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "./browser.mjs";

const BIN = process.env.KESTRUNE_BIN;
const home = mkdtempSync(join(tmpdir(), "kestrune-page-"));
// Fake openers on PATH: the terminal records what it was asked to run.
const bin = join(home, "bin");
const asked = join(home, "terminal-asked");
mkdirSync(bin);
for (const [name, body] of [["x-terminal-emulator", `printf '%s\\n' "$@" > '${asked}'`], ["claude", "exit 0"], ["xdg-open", "exit 0"]]) {
  writeFileSync(join(bin, name), `#!/bin/sh\n${body}\n`);
  chmodSync(join(bin, name), 0o755);
}
const env = { ...process.env, KESTRUNE_HOME: home, KESTRUNE_NO_BROWSER: "1", PATH: `${bin}:${process.env.PATH}` };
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
    const timer = setTimeout(() => reject(new Error(`no link within 60 s: ${out}${err}`)), 60e3);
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
  const loads = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/graph") loads.push(r.url()); });
  await page.goto(link);
  const key = new URL(link).searchParams.get("key");
  await page.waitForFunction(() => document.querySelectorAll("#session-list button.session").length === 1);
  assert.equal(await page.evaluate(() => location.search), "");
  assert.equal(await page.evaluate(() => localStorage.getItem("kestruneKey")), key);
  assert.equal(await page.$eval(".folder-name", (e) => e.textContent), "app");
  await page.waitForFunction(() => document.querySelector("#mode").textContent === "Live");
  await page.waitForFunction(() => document.querySelector(".cards .node") && document.querySelector(".session-name").textContent === "app");
  assert.equal(await page.$eval("#banner", (e) => e.hidden), true);
  // The stream's opening loads nothing more: the viewer's count as it opens
  // is the one the first load reflects.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  assert.equal(loads.length, 1, loads.join("\n"));

  // A second session recorded now shows up without a reload.
  hook({ session_id: "page-2", hook_event_name: "SessionStart", cwd: "/src/site", source: "startup" });
  await page.waitForFunction(() => document.querySelectorAll("#session-list button.session").length === 2, { timeout: 30e3 });
  assert.deepEqual(await page.$$eval(".folder-name", (els) => els.map((e) => e.textContent)), ["site", "app"]);
  // And an event of the shown session lands in its timeline.
  const before = await page.$eval("#step-count", (e) => e.textContent);
  hook({ session_id: "page-1", hook_event_name: "Stop" });
  await page.waitForFunction((b) => document.querySelector("#step-count").textContent !== b, { timeout: 30e3 }, before);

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

test("opening a session: one whose folder is here opens a terminal, one whose folder is gone shows the command", async () => {
  hook({ session_id: "page-here", hook_event_name: "SessionStart", cwd: home, source: "startup" });
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(link);
  await page.waitForFunction(() => document.querySelector('button.session[data-id="claude-code:page-here"]'));
  await page.click('button.session[data-id="claude-code:page-here"]');
  await page.waitForSelector("#detail button.open", { timeout: 30e3 });
  assert.match(await page.$eval("#detail button.open", (e) => e.textContent), /^(Open a copy in|Resume in) Claude Code$/);
  await page.click("#detail button.open");
  await page.waitForSelector("#detail .opened, #detail .open-box .error", { timeout: 30e3 });
  assert.equal(await page.$eval("#detail .open-box", (e) => e.querySelector(".error") && e.querySelector(".error").textContent), null);
  assert.equal(await page.$eval("#detail .opened", (e) => e.textContent), "Opened in a new terminal window.");
  for (let i = 0; i < 300 && !existsSync(asked); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(readFileSync(asked, "utf8").split("\n")[0], "-e");

  await page.click('button.session[data-id="claude-code:page-1"]');
  await page.waitForFunction(() => document.querySelector("#detail h2") && document.querySelector("#detail h2").textContent.includes("app"));
  await page.click("#detail button.open");
  await page.waitForSelector("#detail .open-box .error", { timeout: 30e3 });
  assert.equal(await page.$eval("#detail .open-box .error", (e) => e.textContent), "Its folder, /src/app, isn’t on this computer.".replace("’", "'"));
  assert.match(await page.$eval("#detail .run-it code", (e) => e.textContent), /^cd '\/src\/app' && /);
  assert.deepEqual(problems, []);
  await context.close();
});

// The viewer's change count, asked as the page asks it.
async function count() {
  const reply = await fetch(new URL("/api/info", link), { headers: { "X-Kestrune-Key": new URL(link).searchParams.get("key") } });
  return (await reply.json()).version;
}

// Records a new session and waits until the viewer has counted it.
async function recordSession(id) {
  const before = await count();
  hook({ session_id: id, hook_event_name: "SessionStart", cwd: `/src/${id}`, source: "startup" });
  for (let i = 0; i < 600 && (await count()) === before; i++) await new Promise((r) => setTimeout(r, 50));
}

test("a change as the page opens shows, whether it lands before its first document is made or before its stream opens", async () => {
  // `held` is the request the page's first load waits on; the session is
  // recorded while it waits, after which the request goes on: the document
  // is answered as it was made before the change, or the stream opens.
  for (const held of ["/api/graph", "/api/stream"]) {
    const id = `race-${held.slice(5)}`;
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    await page.setRequestInterception(true);
    let first = true;
    page.on("request", (request) => {
      if (new URL(request.url()).pathname !== held || !first) { request.continue(); return; }
      first = false;
      (async () => {
        let made = null;
        if (held === "/api/graph") {
          const reply = await fetch(request.url(), { headers: request.headers() });
          made = await reply.text();
        } else {
          // The first document is in before the change.
          await page.waitForFunction(() => document.querySelectorAll("#session-list button.session").length > 0);
        }
        await recordSession(id);
        if (made != null) request.respond({ status: 200, contentType: "application/json", body: made });
        else request.continue();
      })().catch((error) => problems.push(String(error)));
    });
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(link);
    await page.waitForFunction((id) => document.querySelector(`button.session[data-id="claude-code:${id}"]`), { timeout: 30e3 }, id);
    assert.deepEqual(problems, [], held);
    await context.close();
  }
});

// `kestrune view` on `home`'s data (on `port`, else any), and its link.
async function startViewer(home, port = 0) {
  const child = spawn(BIN, ["view", "--port", String(port)], { env: { ...env, KESTRUNE_HOME: home }, stdio: ["ignore", "pipe", "pipe"] });
  const link = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no link within 60 s: ${out}`)), 60e3);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/Kestrune viewer: (http:\/\/\S+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.stderr.on("data", (chunk) => { out += chunk; });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`view ended with ${code}: ${out}`)); });
  });
  return { child, link, ended: new Promise((resolve) => child.on("exit", resolve)) };
}

test("a page left open while its viewer stops, or another takes it over, comes back with what came meanwhile once the new link is opened beside it", async () => {
  const data = mkdtempSync(join(tmpdir(), "kestrune-back-"));
  const record = (payload) => execFileSync(BIN, ["emit", "--provider", "claude-code"], { env: { ...env, KESTRUNE_HOME: data }, input: JSON.stringify(payload) });
  // As Claude Code's hooks tell a subagent: the Task call, then its start.
  const subagent = (n) => {
    record({ session_id: "back-1", hook_event_name: "PreToolUse", tool_name: "Task", tool_use_id: `t${n}`,
      tool_input: { subagent_type: "Explore", description: `Look at part ${n}` } });
    record({ session_id: "back-1", hook_event_name: "SubagentStart", agent_id: `agent-${n}`, agent_type: "Explore" });
  };
  record({ session_id: "back-1", hook_event_name: "SessionStart", cwd: "/src/back", source: "startup" });
  record({ session_id: "back-1", hook_event_name: "UserPromptSubmit", prompt: "look around" });
  subagent(1);
  const viewers = [];
  const context = await browser.createBrowserContext();
  try {
    viewers.push(await startViewer(data));
    const port = new URL(viewers[0].link).port;
    const page = await context.newPage();
    const problems = [];
    // The old key's stream and loads are refused once another viewer runs.
    page.on("console", (m) => { if (m.type() === "error" && !/status of 403/.test(m.text())) problems.push(m.text()); });
    page.on("pageerror", (e) => problems.push(String(e)));
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(viewers[0].link + "&view=cards");
    const shows = (agents) => page.waitForFunction((agents) => document.querySelector("#mode").textContent === "Live"
      && document.getElementById("banner").hidden && document.querySelectorAll(".cards .node").length === agents + 1,
    { timeout: 60e3 }, agents);
    await shows(1);
    // The new viewer refuses the old key: the page asks for the printed
    // link. Then the new viewer's link, opened in another tab; then back on the first.
    const openBeside = async (link) => {
      await page.waitForFunction(() => document.getElementById("banner").textContent.startsWith("Open this page"), { timeout: 60e3 });
      const next = await context.newPage();
      await next.goto(link);
      await next.waitForFunction(() => document.querySelector("#mode").textContent === "Live", { timeout: 60e3 });
      await page.bringToFront();
    };

    // Stopped; a subagent recorded while no viewer runs; a new viewer on the same port.
    viewers[0].child.kill("SIGTERM");
    await viewers[0].ended;
    subagent(2);
    viewers.push(await startViewer(data, port));
    assert.notEqual(new URL(viewers[1].link).searchParams.get("key"), new URL(viewers[0].link).searchParams.get("key"));
    await openBeside(viewers[1].link);
    await shows(2);

    // Taken over by another `view` of the same data, a subagent recorded as it starts.
    viewers.push(await startViewer(data, port));
    subagent(3);
    await openBeside(viewers[2].link);
    await shows(3);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    for (const { child } of viewers) if (child.exitCode == null) child.kill("SIGTERM");
    rmSync(data, { recursive: true, force: true });
  }
});
