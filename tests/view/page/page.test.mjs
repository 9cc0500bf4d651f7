// The viewer's page in a real browser, against a fake data source that gives
// exact documents.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { start, settle, text, texts } from "./harness.mjs";
import { DAY, HOUR, MINUTE, iso, node, stops, summary, tree, world } from "./fixtures.mjs";

let h;
before(async () => { h = await start(); });
after(async () => { await h.stop(); });

async function close(page) {
  const problems = page.problems.concat(await page.evaluate(() => window.fake.violations));
  await page.close();
  assert.deepEqual(problems, [], "the page logged errors or broke its security policy");
}

const listIds = (page) => page.$$eval("#session-list button.session", (els) => els.map((e) => e.dataset.id));

describe("session list", () => {
  test("groups sessions by folder, names and describes them", async () => {
    const w = world([
      summary("claude-code:1111aaaa", { title: "Fix the <b>parser</b>", cwd: "/x/a/api", agents: 2, tasks: 3, open_tasks: 1 }),
      summary("codex:2222bbbb", { cwd: "/x/b/api", headline: "line one\nline two", background_agents: 1 }),
      summary("claude-code:3333cccc", { cwd: "/x/web", title: "evil\u202eReversed", state: "idle", busy: true }),
      summary("cursor:4444dddd", { state: "failed", deadlocked: true }),
      summary("claude-code:5555eeee", { cwd: "/x/web", stuck: { id: "claude-code:5555eeee/a1", kind: "agent", provider: "claude-code", agent_type: "Explore", title: "scan", state: "working", stale: true } }),
      summary("claude-code:6666ffff", { cwd: "/x/web", stuck: { id: "claude-code:6666ffff", kind: "session", provider: "claude-code", state: "working", stale: true } }),
    ]);
    const page = await h.open(w);
    assert.deepEqual(await texts(page, ".folder-name"), ["a/api", "b/api", "web", "No folder"]);
    assert.deepEqual(await listIds(page), ["claude-code:1111aaaa", "codex:2222bbbb", "claude-code:3333cccc",
      "claude-code:5555eeee", "claude-code:6666ffff", "cursor:4444dddd"]);
    // Model text stays text: no markup, no direction overrides, no line breaks.
    assert.equal(await page.$$eval("#session-list b", (els) => els.length), 0);
    const names = await texts(page, "#session-list .name-text");
    assert.equal(names[0], "Fix the <b>parser</b>");
    assert.equal(names[1], "Session 2222bbbb");
    assert.equal(names[2], "evilReversed");
    const statuses = await texts(page, "#session-list .status");
    assert.equal(statuses[1], "line one line two");
    assert.equal(statuses[2], "Idle");
    assert.equal(statuses[3], "Looks stuck: Explore scan");
    assert.equal(statuses[4], "Looks stuck: no activity");
    assert.equal(statuses[5], "Deadlocked: waiting on a session that waits on it");
    const metas = await texts(page, "#session-list .meta");
    assert.equal(metas[0], "claude-code · 2 agents · tasks 2/3");
    assert.equal(metas[1], "codex · 1 background agent");
    // A busy idle session shows the working dot.
    assert.ok(await page.$eval('button.session[data-id="claude-code:3333cccc"] > .dot', (e) => e.classList.contains("working")));
    // The newest session is shown and marked.
    assert.equal(await page.$eval("button.session.selected", (e) => e.dataset.id), "claude-code:1111aaaa");
    assert.equal(await page.evaluate(() => location.hash), "");
    await close(page);
  });

  test("Completed and Older filters choose the sessions listed", async () => {
    const w = world([
      summary("claude-code:shown", { title: "shown", state: "completed" }),
      summary("claude-code:done", { title: "done", state: "completed" }),
      summary("claude-code:canc", { title: "canceled", state: "canceled" }),
      summary("claude-code:busy", { title: "busy", state: "completed", busy: true }),
      summary("claude-code:fail", { title: "failed", state: "failed" }),
      summary("claude-code:old", { title: "old", last_event_at: iso(DAY + HOUR) }),
    ]);
    const page = await h.open(w);
    const all = ["claude-code:shown", "claude-code:done", "claude-code:canc", "claude-code:busy", "claude-code:fail"];
    assert.deepEqual(await listIds(page), all);
    await page.click("#show-done");
    await settle(page);
    assert.deepEqual(await listIds(page), ["claude-code:shown", "claude-code:busy", "claude-code:fail"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("kestruneShowDone")), "false");
    await page.click("#show-all");
    await settle(page);
    assert.deepEqual(await listIds(page), ["claude-code:shown", "claude-code:busy", "claude-code:fail", "claude-code:old"]);
    await page.click("#show-done");
    await settle(page);
    assert.deepEqual(await listIds(page), [...all, "claude-code:old"]);
    await close(page);
  });

  test("the note when nothing is listed, and the empty views", async () => {
    const old = world([summary("codex:o1", { last_event_at: iso(2 * DAY) }), summary("codex:o2", { last_event_at: iso(3 * DAY) })]);
    let page = await h.open(old);
    assert.equal(await text(page, "#session-list .note"), "2 older sessions hidden.");
    assert.equal(await text(page, "#view .empty h2"), "Nothing in the last 24 hours");
    await page.click("#show-done");
    await settle(page);
    assert.equal(await text(page, "#session-list .note"), "2 older or completed sessions hidden.");
    assert.equal(await text(page, "#view .empty h2"), "Nothing running in the last 24 hours");
    await close(page);

    page = await h.open(world([]));
    assert.equal(await text(page, "#session-list .note"), "No sessions yet.");
    assert.equal(await text(page, "#view .empty h2"), "No sessions recorded yet");
    assert.match(await text(page, "#view .empty"), /Watching \/tmp\/fake\/events/);
    await close(page);
  });

  test("the Apps menu filters by app and ignores a stale choice", async () => {
    const one = world([summary("codex:c1"), summary("codex:c2")]);
    let page = await h.open(one, { storage: { kestruneHiddenApps: '["codex"]' } });
    assert.ok(await page.$eval("#app-filter", (e) => e.hidden), "the menu shows with one app");
    assert.equal((await listIds(page)).length, 2, "a stored hidden app hid sessions of the only app");
    await close(page);

    const two = world([summary("codex:c1"), summary("claude-code:k1"), summary("codex:c2")]);
    page = await h.open(two, { storage: { kestruneHiddenApps: '["codex", 7]' } });
    assert.ok(!(await page.$eval("#app-filter", (e) => e.hidden)));
    // The newest session is of a hidden app: the first one listed is shown.
    assert.deepEqual(await listIds(page), ["claude-code:k1"]);
    assert.equal(await page.$eval("button.session.selected", (e) => e.dataset.id), "claude-code:k1");
    assert.equal(await text(page, "#app-filter-label"), "Claude Code");
    await page.click("#app-filter summary");
    const boxes = () => page.$$eval("#app-filter input", (els) => els.map((e) => [e.dataset.id, e.checked, e.indeterminate]));
    assert.deepEqual(await boxes(), [["", false, true], ["codex", false, false], ["claude-code", true, false]]);
    // Unticking the last app shown shows every app again.
    await page.click('#app-filter input[data-id="claude-code"]');
    await settle(page);
    assert.deepEqual(await boxes(), [["", true, false], ["codex", true, false], ["claude-code", true, false]]);
    assert.equal(await text(page, "#app-filter-label"), "All");
    assert.equal((await listIds(page)).length, 3);
    assert.equal(await page.evaluate(() => localStorage.getItem("kestruneHiddenApps")), "[]");
    // Hiding the app of the shown session keeps that session listed.
    await page.click('#app-filter input[data-id="claude-code"]');
    await settle(page);
    assert.deepEqual(await listIds(page), ["codex:c1", "claude-code:k1", "codex:c2"]);
    await page.click('#app-filter input[data-id="claude-code"]');
    await page.click('#app-filter input[data-id="codex"]');
    await settle(page);
    assert.deepEqual(await listIds(page), ["claude-code:k1"]);
    assert.equal(await text(page, "#app-filter-label"), "Claude Code");
    // Escape closes the menu and returns focus to its button.
    await page.keyboard.press("Escape");
    assert.equal(await page.$eval("#app-filter", (e) => e.open), false);
    assert.equal(await page.evaluate(() => document.activeElement.tagName), "SUMMARY");
    await close(page);
  });

  test("folders fold, show who needs you, and the counter steps through them", async () => {
    const needs = (id) => ({ id, kind: "session", provider: "claude-code", state: "input_required", stale: false, attention: "Approve Bash" });
    const w = world([
      summary("claude-code:n1", { cwd: "/p/one", needs_you: needs("claude-code:n1") }),
      summary("claude-code:n2", { cwd: "/p/two", needs_you: needs("claude-code:n2") }),
      summary("claude-code:ok", { cwd: "/p/two" }),
      summary("claude-code:n3", { cwd: "/p/three", needs_you: needs("claude-code:n3") }),
    ], {
      "claude-code:n3": tree([node("claude-code:n3", { children: ["claude-code:n3/a"] }),
        node("claude-code:n3/a", { state: "input_required", attention: "Approve Edit" })]),
    });
    const page = await h.open(w, { storage: { kestruneCollapsedFolders: '["/p/three"]' } });
    assert.equal(await text(page, "#attention .attention-label"), "3 sessions need you");
    assert.equal(await page.$eval('.folder-head[data-id="/p/three"] .dot', (e) => e.title), "A session needs you");
    assert.equal(await page.$$eval('.folder-head[data-id="/p/three"] ~ button.session', (e) => e.length), 0);
    assert.equal(await text(page, 'button.session[data-id="claude-code:n1"] .status'), "Needs you: Approve Bash");
    // Previous from none goes to the last, which unfolds its folder.
    await page.click("#attention .attention-prev");
    await settle(page);
    await settle(page);
    assert.equal(await text(page, "#attention .attention-label"), "3 of 3 need you");
    assert.ok(await page.$eval('button.session[data-id="claude-code:n3"]', (e) => e.classList.contains("spotlight")));
    assert.equal(await page.evaluate(() => localStorage.getItem("kestruneCollapsedFolders")), "[]");
    // Beside the list the session is shown and its node that needs you chosen.
    assert.equal(await page.evaluate(() => location.hash), "#claude-code%3An3");
    assert.equal(await page.$eval(".cards .node.selected", (e) => e.dataset.id), "claude-code:n3/a");
    await page.click("#attention .attention-next");
    await settle(page);
    assert.equal(await text(page, "#attention .attention-label"), "1 of 3 need you");
    // Folding a folder by its heading is stored.
    await page.click('.folder-head[data-id="/p/two"]');
    await settle(page);
    assert.deepEqual(await listIds(page), ["claude-code:n1", "claude-code:n3"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("kestruneCollapsedFolders")), '["/p/two"]');
    await close(page);
  });
});
