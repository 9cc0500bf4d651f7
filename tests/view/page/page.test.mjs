// The viewer's page in a real browser, against a fake data source that gives
// exact documents.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { close, start, settle, text, texts } from "./harness.mjs";
import { DAY, HOUR, MINUTE, flatFan, iso, node, stops, summary, tree, world } from "./fixtures.mjs";

let h;
before(async () => { h = await start(); });
after(async () => { await h.stop(); });

const listIds = (page) => page.$$eval("#session-list button.session", (els) => els.map((e) => e.dataset.id));

describe("session list", () => {
  test("groups sessions by folder, names and describes them", async () => {
    const w = world([
      summary("claude-code:1111aaaa", { title: "Fix the <b>parser</b>", cwd: "/x/a/api", agents: 2, tasks: 3, open_tasks: 1 }),
      summary("codex:2222bbbb", { cwd: "/x/b/api", headline: "line one\nline two", background_agents: 1 }),
      summary("claude-code:3333cccc", { cwd: "/x/web", title: "evil\u202eRev\u200fers\u061ced\u200e", state: "idle", busy: true }),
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
    // The newest session isn't listed and none is: the page doesn't ask again and again.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    assert.ok(await page.evaluate(() => window.fake.calls.length) <= 2, "refreshes keep coming");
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
  test("a session added at the top leaves the row being read where it is, the same row", async () => {
    const sessions = Array.from({ length: 40 }, (_, i) => summary(`claude-code:s${String(i).padStart(2, "0")}`,
      { title: `session ${i}`, cwd: `/x/f${Math.floor(i / 5)}`, last_event_at: iso((i + 1) * MINUTE) }));
    const page = await h.open(world(sessions), { height: 600 });
    const read = "claude-code:s22";
    const place = () => page.$eval(`button.session[data-id="${read}"]`, (e) => ({ top: e.getBoundingClientRect().top, same: e.read === true }));
    await page.$eval(`button.session[data-id="${read}"]`, (e) => { e.read = true; e.scrollIntoView({ block: "center" }); });
    await settle(page);
    const before = await place();
    assert.ok(await page.$eval(".sessions", (e) => e.scrollTop > 200), "the list is scrolled");
    // A new session in a folder of its own, then one in the folder of the first.
    for (const [id, cwd] of [["claude-code:new1", "/x/brand-new"], ["claude-code:new2", "/x/f0"]]) {
      await page.evaluate((s) => {
        const w = window.fake.world;
        w.roots.unshift(s.id);
        w.sessions[s.id] = s;
        window.fake.change();
      }, summary(id, { title: "just started", cwd, last_event_at: new Date().toISOString() }));
      await page.waitForSelector(`button.session[data-id="${id}"]`);
      await settle(page);
      const after = await place();
      assert.ok(Math.abs(after.top - before.top) <= 1, `the row moved from ${before.top} to ${after.top}`);
      assert.ok(after.same, "the row is the same element");
    }
    await close(page);
  });

  test("the page itself keeps the row being read in place, whether the browser anchors the scroll or not", async () => {
    // Claude Code sessions in a handful of folders, newest first.
    const sessions = Array.from({ length: 48 }, (_, i) => summary(`claude-code:${String(i).padStart(2, "0")}c0ffee`, {
      title: `Fix the flaky test number ${i}`, cwd: `/home/me/work/repo${Math.floor(i / 6)}`, agents: i % 3,
      last_event_at: iso((i + 1) * MINUTE), headline: `Reading src/module${i}.cpp`,
    }));
    // Lists a new session in the world before the one at `before`, and waits for its row.
    const add = async (page, id, before) => {
      await page.evaluate((s, before) => {
        const w = window.fake.world;
        w.roots.splice(w.roots.indexOf(before), 0, s.id);
        w.sessions[s.id] = s;
        window.fake.change();
      }, summary(id, { title: "Just started", cwd: sessions.find((s) => s.id === before).cwd, last_event_at: iso(0) }), before);
      await page.waitForSelector(`button.session[data-id="${id}"]`);
      await settle(page);
    };
    // The first row wholly in view of the list's scroller (the list's panel,
    // or the page on a phone), and where a row is on screen.
    const firstInView = (page) => page.evaluate(() => {
      const list = document.getElementById("session-list");
      const panel = list.closest(".sessions");
      const top = panel.scrollHeight > panel.clientHeight ? panel.getBoundingClientRect().top : 0;
      return [...list.querySelectorAll("button.session")].find((e) => e.getBoundingClientRect().top >= top).dataset.id;
    });
    const topOf = (page, id) => page.$eval(`button.session[data-id="${id}"]`, (e) => e.getBoundingClientRect().top);
    // With the browser's own anchoring off, as in Safari, and on, as in Chromium.
    const cases = [[{ width: 1280, height: 800 }, "none"], [{ width: 390, height: 844 }, "none"], [{ width: 390, height: 844 }, "auto"]];
    for (const [size, anchoring] of cases) {
      const where = `${size.width} px, overflow-anchor: ${anchoring}`;
      const page = await h.open(world(sessions), size);
      await page.evaluate((a) => document.styleSheets[0].insertRule(`* { overflow-anchor: ${a} !important; }`, 0), anchoring);
      await page.$eval('button.session[data-id="claude-code:30c0ffee"]', (e) => e.scrollIntoView({ block: "center" }));
      await settle(page);
      // A session listed above the first row in view.
      const first = await firstInView(page);
      assert.notEqual(first, "claude-code:00c0ffee", `${where}: the list is scrolled`);
      let before = await topOf(page, first);
      await add(page, "claude-code:new1", "claude-code:00c0ffee");
      let after = await topOf(page, first);
      assert.ok(Math.abs(after - before) <= 4, `${where}: the first row in view moved from ${before} to ${after}`);
      // A session listed below the first row in view but above the row with focus.
      const focused = "claude-code:30c0ffee";
      await page.$eval(`button.session[data-id="${focused}"]`, (e) => e.focus({ preventScroll: true }));
      const between = sessions[sessions.findIndex((s) => s.id === focused) - 1].id;
      assert.ok(await topOf(page, between) > await topOf(page, await firstInView(page)), `${where}: the new row goes in view`);
      before = await topOf(page, focused);
      await add(page, "claude-code:new2", between);
      after = await topOf(page, focused);
      assert.ok(Math.abs(after - before) <= 4, `${where}: the focused row moved from ${before} to ${after}`);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.id), focused);
      await close(page);
    }
  });
});

describe("names and times", () => {
  test("how long ago, by the server's clock", async () => {
    const cases = [[9.5, "just now"], [10.3, "10s ago"], [59.3, "59s ago"], [3599.3, "59m ago"], [5 * 3600 + 1, "5h ago"],
      [3 * 86400, "3d ago"], [-30, "just now"]];
    const page = await h.open(world([summary("claude-code:x")]));
    // Built in the page, right before it draws them.
    await page.evaluate((cases) => {
      const now = Date.now();
      const w = window.fake.world;
      w.roots = cases.map((_, i) => `claude-code:t${i}`);
      w.sessions = Object.fromEntries(cases.map(([s], i) => [`claude-code:t${i}`, {
        ...w.sessions["claude-code:x"], id: `claude-code:t${i}`, title: `t${i}`, last_event_at: new Date(now - s * 1000).toISOString() }]));
      document.getElementById("show-all").click();
      window.fake.change();
    }, cases);
    await settle(page);
    const got = await page.$$eval("#session-list .ago", (els) => els.map((e) => e.textContent));
    assert.deepEqual(got, cases.map(([, text]) => text));
    await close(page);
  });

  test("the list's times move on with the clock, with nothing new from the viewer", async () => {
    // The clock is moved on at will, and the list's half-minute is a tenth of a second.
    const setup = `const real = Date.now.bind(Date); window.ahead = 0; Date.now = () => real() + window.ahead;
      const every = window.setInterval; window.setInterval = (f, ms, ...a) => every(f, ms === 30000 ? 100 : ms, ...a);`;
    const page = await h.open(world([summary("claude-code:x")]), { setup });
    await page.evaluate(() => {
      window.fake.world.sessions["claude-code:x"].last_event_at = new Date(Date.now()).toISOString();
      window.fake.change();
    });
    await settle(page);
    assert.equal(await text(page, "#session-list .ago"), "just now");
    const asked = await page.evaluate(() => window.fake.calls.length);
    await page.evaluate(() => { window.ahead = 10 * 60000 + 5000; });
    await page.waitForFunction(() => document.querySelector("#session-list .ago").textContent === "10m ago", { timeout: 30e3 });
    assert.equal(await page.evaluate(() => window.fake.calls.length), asked, "drawn anew without asking the viewer");
    await close(page);
  });

  test("sessions and agents are named as the reader knows them", async () => {
    const R = "claude-code:abcdef0123456";
    const a = (x) => `${R}/${x}`;
    const nodes = [
      node(R, { title: "api", cwd: "/src/api", children: [a("1"), a("2"), a("3"), a("4"), "codex:child9999999"] }),
      node(a("1"), { parent: R, agent_type: "default", title: "Just the title" }),
      node(a("2"), { parent: R, agent_type: "Explore", title: "scan" }),
      node(a("3"), { parent: R }),
      node(a("4"), { parent: R, title: "No type" }),
      node("codex:child9999999", { parent: R }),
    ];
    const w = world([summary(R, { title: "api", cwd: "/src/api" })], { [R]: tree(nodes, stops(2, [R])) });
    const page = await h.open(w);
    assert.equal(await text(page, ".session-name"), "api");
    assert.deepEqual(await texts(page, ".cards .card-name"),
      ["api", "Just the title", "Explore scan", "Agent 3", "No type", "Codex session child999"]);
    await page.evaluate((R) => { window.fake.world.trees[R].nodes[R].title = "Other"; window.fake.change(); }, R);
    await settle(page);
    assert.equal(await text(page, ".session-name"), "api: Other");
    await close(page);
  });

  test("names, summaries and folders read right to left are cut at their end, and start where they start", async () => {
    const arabic = "إصلاح الاختبارات الفاشلة في وحدة الدفع وإعادة كتابة المعالج";
    const w = world([
      summary("claude-code:rtl1", { title: arabic, headline: "قراءة الملفات ثم تشغيل الاختبارات كلها مرة أخرى بعد التعديل", cwd: "/x/مشروع-المدفوعات-الكبير-جدا-للاختبار" }),
      summary("claude-code:ltr1", { title: "A plain left to right name that is long enough to be cut at its end", cwd: "/x/web" }),
    ], { "claude-code:rtl1": tree([node("claude-code:rtl1", { title: arabic, headline: arabic, cwd: "/x/المدفوعات", children: ["claude-code:rtl1/a"] }),
      node("claude-code:rtl1/a", { parent: "claude-code:rtl1", title: arabic, purpose: arabic, headline: arabic })]) });
    const page = await h.open(w, { hash: "claude-code:rtl1" });
    // Where each one-line text's first character is drawn, and whether that
    // is inside the text's own box (not cut off), with its direction.
    const starts = (selector) => page.$$eval(selector, (els) => els.map((el) => {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const first = walker.nextNode();
      const range = document.createRange();
      range.setStart(first, 0);
      range.setEnd(first, 1);
      const c = range.getBoundingClientRect();
      const b = el.getBoundingClientRect();
      return { text: el.textContent.slice(0, 6), shown: c.left >= b.left - 0.5 && c.right <= b.right + 0.5, direction: getComputedStyle(el).direction };
    }));
    for (const selector of ["#session-list .name-text", "#session-list .status", "#session-list .folder-name"]) {
      const [rtl, ltr] = await starts(selector);
      assert.deepEqual([rtl.shown, rtl.direction], [true, "rtl"], `${selector}: ${JSON.stringify(rtl)}`);
      assert.deepEqual([ltr.shown, ltr.direction], [true, "ltr"], `${selector}: ${JSON.stringify(ltr)}`);
    }
    for (const selector of ["#view .session-name", ".card-name", ".purpose", ".headline", "#detail .lead"]) {
      const found = await starts(selector);
      assert.ok(found.length && found.every((s) => s.direction === "rtl"), `${selector}: ${JSON.stringify(found)}`);
    }
    await close(page);
  });

  test("the other sessions whose cut names would read the same show what tells them apart, within their cells", async () => {
    const R = "claude-code:0a1b2c3d-root";
    const home = "/home/me/shop";
    let n = 0;
    const other = (title, cwd) => summary(`claude-code:${String(++n).padStart(2, "0")}e4f5a6-b7c8`,
      { title, cwd, state: n % 3 ? "working" : "idle", agents: n % 4, last_event_at: iso(n * MINUTE) });
    const others = [
      // Alike but for their ends, in the shown session's folder.
      ...["the login page", "the billing export", "the cart totals", "the search box", "the order emails", "the stock sync"]
        .map((end) => other(`A new session about ${end}`, home)),
      // Alike but for their ends, in another folder.
      ...["Add rate limiting", "Add request tracing", "Add the health check", "Add retries to upstreams"]
        .map((title) => other(title, "/home/me/api-gateway")),
      // The same names in folders of the same name.
      other("Tidy up the README", "/home/me/work/docs"), other("Tidy up the README", "/home/me/old/docs"),
      // And names that read apart anyway.
      ...["Fix flaky tests", "Bump dependencies", "Profile the checkout", "Write the release notes", "Port the CLI to Go",
        "Review the pull request", "Draft the design doc", "Migrate the database", "Translate the UI"]
        .map((title, i) => other(title, `/home/me/p${i}`)),
    ];
    assert.equal(others.length, 21);
    const w = world([summary(R, { title: "Shop", cwd: home }), ...others], { [R]: tree([node(R, { title: "Shop", cwd: home })], stops(2, [R])) });
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      const where = `${size.width} px`;
      const page = await h.open(w, { ...size, hash: R, query: "?view=graph", reduced: true });
      await page.waitForSelector("g.gnode");
      await page.click(".all-sessions");
      await page.waitForFunction((count) => [...document.querySelectorAll("g.onode")].filter((e) => e.getAttribute("opacity") === "1").length === count, {}, others.length);
      await settle(page);
      const names = await page.$$eval("g.onode .oname", (els) => els.map((t) => {
        const b = t.getBoundingClientRect();
        const cell = t.parentNode.querySelector(".hit").getBoundingClientRect();
        return { id: t.parentNode.dataset.id, text: t.textContent, inside: b.left >= cell.left - 4 && b.right <= cell.right + 4 };
      }));
      assert.equal(names.length, others.length, where);
      const texts = names.map((x) => x.text);
      assert.equal(new Set(texts).size, texts.length, `${where}: names that read the same: ${JSON.stringify(texts)}`);
      assert.deepEqual(names.filter((x) => !x.inside), [], `${where}: names run out of their cells`);
      assert.ok(texts.some((t) => t.endsWith("…")), `${where}: names are cut`);
      // Those alike but for their ends keep their ends.
      for (const s of others.slice(0, 10)) {
        const shown = names.find((x) => x.id === s.id).text;
        const end = shown.slice(shown.lastIndexOf("…") + 1);
        assert.ok(end.length >= 3 && s.title.endsWith(end), `${where}: "${shown}" for "${s.title}"`);
      }
      await close(page);
    }
  });

  test("a redraw keeps keyboard focus on the same session", async () => {
    const w = world([summary("claude-code:s1", { title: "one" }), summary("claude-code:s2", { title: "two" })]);
    const page = await h.open(w);
    await page.focus('button.session[data-id="claude-code:s2"]');
    await page.evaluate(() => {
      const w = window.fake.world;
      w.roots = ["claude-code:s0", ...w.roots];
      w.sessions["claude-code:s0"] = { ...w.sessions["claude-code:s1"], id: "claude-code:s0", title: "zero" };
      window.fake.change();
    });
    await settle(page);
    assert.deepEqual(await texts(page, "#session-list .name-text"), ["zero", "one", "two"]);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), "claude-code:s2");
    await close(page);
  });
});

describe("cards", () => {
  const R = "claude-code:root0001";
  const a = (x) => `${R}/${x}`;
  // done1 finished but its child works; done2 finished with only finished
  // children (done3, canceled4); twice is listed under two parents.
  const nodes = [
    node(R, { title: "Root", children: [a("done1"), a("done2"), a("twice"), a("waits")] }),
    node(a("done1"), { parent: R, state: "completed", agent_type: "Explore", title: "first", children: [a("work")] }),
    node(a("work"), { parent: a("done1"), agent_type: "general", title: "worker", children: [a("twice")] }),
    node(a("done2"), { parent: R, state: "completed", agent_type: "Explore", title: "second", children: [a("done3"), a("canc4")] }),
    node(a("done3"), { parent: a("done2"), state: "completed", purpose: "third" }),
    node(a("canc4"), { parent: a("done2"), state: "canceled", purpose: "fourth" }),
    node(a("twice"), { parent: R, purpose: "drawn once" }),
    node(a("waits"), {
      parent: R, purpose: "waiting", blocked: { on: [a("work"), a("done3"), a("twice")], starting: 2, nodes: 3, open_tasks: 1, cycle: true },
      tasks: [{ id: "1", text: "x", status: "completed" }, { id: "2", text: "y", status: "pending" }, { id: "3", text: "z", status: "completed" }], open_tasks: 1,
    }),
  ];
  const cardIds = (page) => page.$$eval(".cards .node", (els) => els.map((e) => e.dataset.id.split(/[/:]/).pop()));

  test("every node once, and the finished ones hidden with Completed off", async () => {
    const w = world([summary(R, { title: "Root" })], { [R]: tree(nodes, stops(3, [R])) });
    const page = await h.open(w);
    assert.deepEqual(await cardIds(page), ["root0001", "done1", "work", "twice", "done2", "done3", "canc4", "waits"]);
    assert.equal(await page.$$eval(".hidden-note", (e) => e.length), 0);
    const blocked = await text(page, `.node[data-id="${a("waits")}"] .blocked`);
    assert.equal(blocked, "Deadlock · Waiting on general worker, Agent done3, 1 more · 2 agents starting · 1 open task ahead");
    assert.equal(await page.$eval(`.node[data-id="${a("waits")}"] .progress`, (e) => e.title), "2 of 3 tasks done");
    assert.equal(await page.$eval(`.node[data-id="${a("waits")}"] .fill`, (e) => e.style.width), "67%");

    await page.click("#show-done");
    await settle(page);
    assert.deepEqual(await cardIds(page), ["root0001", "done1", "work", "twice", "waits"]);
    assert.equal(await text(page, ".hidden-note"), "3 completed agents and sessions hidden.");
    // The selected node stays drawn, finished or not, and its parent with it.
    await page.click("#show-done");
    await settle(page);
    await page.click(`.node[data-id="${a("done3")}"]`);
    await settle(page);
    await page.click("#show-done");
    await settle(page);
    assert.deepEqual(await cardIds(page), ["root0001", "done1", "work", "twice", "done2", "done3", "waits"]);
    assert.equal(await text(page, ".hidden-note"), "1 completed agent or session hidden.");
    assert.ok(await page.$eval(`.node[data-id="${a("done3")}"]`, (e) => e.classList.contains("selected")));
    await close(page);
  });

  test("a state dot stays beside the first line of a long name, on a desktop and a phone", async () => {
    const long = "Fix the failing payment tests in the checkout module and the refund flow after the upgrade";
    const w = world([summary(R, { title: long })], { [R]: tree([
      node(R, { title: long, children: [a("long"), a("waits")] }),
      node(a("long"), { parent: R, agent_type: "general", title: long }),
      node(a("waits"), { parent: R, agent_type: "general", title: "waits", blocked: { on: [a("long")], starting: 0, nodes: 1, open_tasks: 0 } }),
    ], stops(2, [R])) });
    // Each dot and the first line of the name after it.
    const dots = (page, selector) => page.$$eval(selector, (els) => els.map((dot) => {
      const name = dot.nextElementSibling;
      const range = document.createRange();
      range.selectNodeContents(name);
      const [line] = range.getClientRects();
      const d = dot.getBoundingClientRect();
      return { name: name.textContent.slice(0, 12), mid: (d.top + d.bottom) / 2, top: line.top, bottom: line.bottom, gap: line.left - d.right,
        lines: Math.round(name.getBoundingClientRect().height / line.height) };
    }));
    const beside = (list, where) => {
      assert.ok(list.length > 0, where);
      for (const x of list) {
        assert.ok(x.mid > x.top && x.mid < x.bottom && x.gap >= 0 && x.gap < 20, `${where}: the dot of "${x.name}…" ${JSON.stringify(x)}`);
      }
    };
    let page = await h.open(w, { width: 1280 });
    await page.click(`.node[data-id="${a("waits")}"]`);
    await settle(page);
    const cards = await dots(page, ".card-head > .dot");
    beside(cards, "desktop card");
    assert.ok(cards.some((x) => x.lines >= 2), "a name on several lines");
    beside(await dots(page, "#detail li > .dot"), "desktop details");
    await close(page);
    page = await h.open(w, { width: 390, height: 844 });
    await page.click(`button.session[data-id="${R}"]`);
    await settle(page);
    beside(await dots(page, ".card-head > .dot"), "phone card");
    await close(page);
  });

  test("a long name with no break wraps in the details dialog, clear of its close button", async () => {
    // `kestrune run --name …` under the session, and an agent described by the same name.
    const name = "integration_tests_for_the_payment_gateway_with_every_provider_and_currency";
    const run = "run:01JZX3Q4M7V9K2B8C5D6E7F8G9";
    const w = world([summary(R, { title: "Payments", cwd: "/home/me/payments" })], { [R]: tree([
      node(R, { title: "Payments", cwd: "/home/me/payments", children: [run, a("tests")] }),
      node(run, { kind: "session", parent: R, link: "env", title: name, cwd: "/home/me/payments", purpose: `Run ${name}, then report each failure` }),
      node(a("tests"), { parent: R, title: name, purpose: `Write ${name} and run them until they pass` }),
    ], stops(2, [R, run])) });
    // The dialog's box, its close button's, and the boxes of the lines of its title and lead.
    const drawn = (page) => page.$eval("#node-modal[open]", (dialog) => {
      const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
      const lines = (el) => {
        const range = document.createRange();
        range.selectNodeContents(el.firstChild.nodeType === Node.TEXT_NODE ? el.firstChild : el);
        return [...range.getClientRects()].map(box);
      };
      return { dialog: box(dialog.getBoundingClientRect()), close: box(dialog.querySelector(".close").getBoundingClientRect()),
        wide: dialog.scrollWidth > dialog.clientWidth, title: lines(dialog.querySelector("h2")), lead: lines(dialog.querySelector(".lead")) };
    });
    const views = [[{ width: 721, height: 800 }, "cards"], [{ width: 900, height: 800 }, "cards"], [{ width: 1100, height: 800 }, "cards"],
      [{ width: 390, height: 844 }, "graph"]];
    for (const [size, view] of views) {
      const page = await h.open(w, { ...size, hash: R, query: `?view=${view}`, reduced: true });
      for (const id of [run, a("tests")]) {
        const where = `${size.width} px, ${id}`;
        if (view === "graph") {
          await page.waitForSelector(`g.gnode[data-id="${id}"]`);
          await settle(page);
          await page.click(`g.gnode[data-id="${id}"] .shape`);
        } else {
          await page.click(`.cards .node[data-id="${id}"] .card-name`);
        }
        await page.waitForSelector("#node-modal[open]");
        const got = await drawn(page);
        assert.equal(got.wide, false, `${where}: the dialog scrolls sideways`);
        assert.ok(got.title.length >= 2 && got.lead.length >= 2, `${where}: the title and lead wrap ${JSON.stringify(got)}`);
        for (const line of [...got.title, ...got.lead]) {
          assert.ok(line.left >= got.dialog.left && line.right <= got.dialog.right - 8, `${where}: a line runs out of the dialog ${JSON.stringify(line)}`);
        }
        for (const line of got.title) {
          const under = line.left < got.close.right && got.close.left < line.right && line.top < got.close.bottom && got.close.top < line.bottom;
          assert.ok(!under, `${where}: the title runs under the close button ${JSON.stringify({ line, close: got.close })}`);
        }
        await page.click("#node-modal .close");
        await page.waitForFunction(() => !document.querySelector("#node-modal[open]"));
        await settle(page);
      }
      await close(page);
    }
  });

  test("a redraw keeps focus on its card and a selection of text in another", async () => {
    const w = world([summary(R, { title: "Root" })], { [R]: tree(nodes, stops(3, [R])) });
    const page = await h.open(w);
    await page.focus(`.node[data-id="${a("twice")}"]`);
    await page.evaluate((waits) => {
      const purpose = [...document.querySelectorAll(".node")].find((e) => e.dataset.id === waits).querySelector(".purpose");
      getSelection().selectAllChildren(purpose);
    }, a("waits"));
    // The root and the worker change: their branches are drawn again.
    await page.evaluate((R, work) => {
      const t = window.fake.world.trees[R];
      t.nodes[R].headline = "new headline";
      t.nodes[work].state = "idle";
      window.fake.change();
    }, R, a("work"));
    await settle(page);
    assert.equal(await text(page, `.node[data-id="${R}"] .headline`), "new headline");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), a("twice"));
    assert.equal(await page.evaluate(() => getSelection().toString()), "waiting");
    await close(page);
  });

  test("a new event flashes its node, not the page's first draw", async () => {
    const w = world([summary(R, { title: "Root" })], { [R]: tree(nodes, stops(3, [R])) });
    const page = await h.open(w);
    assert.equal(await page.$$eval(".node.flash", (e) => e.length), 0);
    const step = async (n, touched) => {
      await page.evaluate((n, touched, R) => {
        const t = window.fake.world.trees[R];
        t.stops = t.stops.concat([{ id: "x" + n, ts: new Date().toISOString(), node: touched, type: "status", category: "status", label: "news" }]);
        window.fake.change();
      }, n, touched, R);
      await settle(page);
      return page.$$eval(".node.flash", (els) => els.map((e) => e.dataset.id));
    };
    assert.deepEqual(await step(1, a("work")), [a("work")]);
    assert.deepEqual(await step(2, a("work")), [a("work")]);
    // A redraw with no new event flashes nothing.
    await page.click("#show-all");
    await settle(page);
    await page.evaluate(() => window.fake.change());
    await settle(page);
    assert.equal(await page.$$eval(".node.flash", (e) => e.length), 0);
    await close(page);
  });

  // A flat fan of `agents` where one near the bottom, `fromEnd` before the
  // last card, needs the reader.
  function fanAsking(agents, fromEnd) {
    const w = flatFan({ agents });
    const R2 = w.roots[0];
    const nodes = w.trees[R2].nodes;
    const ids = Object.keys(nodes);
    const asks = ids[ids.length - fromEnd];
    Object.assign(nodes[asks], { state: "input_required", attention: "Approve Bash" });
    w.sessions[R2].needs_you = { id: asks, kind: "agent", provider: "claude-code", state: "input_required", stale: false, attention: "Approve Bash" };
    return { w, R2, nodes, ids, asks };
  }

  test("a big fan: every card is in the page for find and the keyboard; the counter and a change reach one far down", async () => {
    const { w, R2, nodes, ids, asks } = fanAsking(600, 10);
    // The card of `id` that the selection (as find leaves it) is in.
    const foundIn = (page, text) => page.evaluate((text) => {
      getSelection().removeAllRanges();
      if (!window.find(text, true)) return null;
      const at = getSelection().anchorNode;
      const card = at && (at.nodeType === Node.ELEMENT_NODE ? at : at.parentElement).closest(".cards .node");
      return card ? card.dataset.id : null;
    }, text);
    const inView = (page, id) => page.$$eval(".cards .node", (els, id) => {
      const r = els.find((e) => e.dataset.id === id).getBoundingClientRect();
      return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;
    }, id);
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      const where = `${size.width} px`;
      const page = await h.open(w, { ...size, hash: R2, query: "?view=cards", reduced: true });
      await page.waitForFunction((n) => document.querySelectorAll(".cards .node").length === n, {}, ids.length);
      // Every card is on the page, for find (not left out of it as display:
      // none or a virtual list would) and for the keyboard.
      const cards = await page.$$eval(".cards .node", (els) => els.map((e) => ({ id: e.dataset.id, text: e.textContent,
        reachable: e.checkVisibility() && e.tabIndex >= 0 && !e.disabled && !e.closest("[inert]") })));
      assert.deepEqual(cards.map((c) => c.id).sort(), [...ids].sort(), `${where}: a card for every node`);
      assert.deepEqual(cards.filter((c) => !c.reachable).map((c) => c.id), [], `${where}: cards hidden from find or focus`);
      // The details wait for so many cards to be painted, then come: the
      // session's, with every agent it started.
      if (size.width === 1280) {
        await page.waitForFunction((n) => document.querySelectorAll("#detail ul.spawns > li").length === n, {}, ids.length - 1);
        assert.ok((await text(page, "#detail h2")).startsWith("Session · "), `${where}: the session's details`);
      }
      for (const id of [ids[1], ids[300], ids[ids.length - 1]]) {
        assert.ok(cards.find((c) => c.id === id).text.includes(nodes[id].purpose));
        assert.equal(await foundIn(page, nodes[id].purpose), id, `${where}: find reaches ${id}`);
      }
      // Tab from the card before the last reaches the last, which is brought into view.
      await page.$$eval(".cards .node", (els) => els[els.length - 2].focus());
      await page.keyboard.press("Tab");
      await settle(page);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.id), ids[ids.length - 1], `${where}: Tab`);
      assert.ok(await inView(page, ids[ids.length - 1]), `${where}: the focused card is in view`);
      // A card that changes far down is drawn at once, and found.
      const news = `Reading the refund tests ${size.width}`;
      await page.evaluate((R2, id, news) => {
        window.fake.world.trees[R2].nodes[id].headline = news;
        window.fake.change();
      }, R2, ids[450], news);
      await settle(page);
      assert.equal(await foundIn(page, news), ids[450], `${where}: the changed card`);
      if (size.width === 1280) {
        // The counter goes to the card that needs the reader, far down.
        await page.evaluate(() => {
          scrollTo(0, 0);
          window.pulsed = [];
          new MutationObserver((changes) => {
            for (const c of changes) if (c.target.classList.contains("attention")) window.pulsed.push(c.target.dataset.id);
          }).observe(document.querySelector(".cards"), { subtree: true, attributeFilter: ["class"] });
        });
        await page.click("#attention .attention-next");
        await settle(page);
        await settle(page);
        assert.equal(await page.$eval(".cards .node.selected", (e) => e.dataset.id), asks);
        assert.ok(await inView(page, asks), `${where}: the counter's card is in view`);
        assert.deepEqual(await page.evaluate(() => [...new Set(window.pulsed)]), [asks], "it pulses");
      }
      await close(page);
    }
  });

  test("a fan of 2,000: every scroll the page makes to a card far down, smooth or not, ends with it in view", async () => {
    const { w, R2, ids, asks } = fanAsking(2000, 11);
    // Where the card of `id` is against the part of the window its scroller
    // shows (#main on a wide page; on a phone the document, less its pinned
    // top bar and timeline), once the scroll has kept still for 20 frames.
    const whereAfterScroll = (page, id) => page.evaluate((id) => new Promise((resolve) => {
      const main = document.getElementById("main");
      let last = null;
      let same = 0;
      const frame = () => {
        const now = `${main.scrollTop} ${document.scrollingElement.scrollTop}`;
        same = now === last ? same + 1 : 0;
        last = now;
        if (same < 20) { requestAnimationFrame(frame); return; }
        const card = [...document.querySelectorAll(".cards .node")].find((e) => e.dataset.id === id);
        if (!card) { resolve("no card"); return; }
        const inDocument = main.scrollHeight <= main.clientHeight || getComputedStyle(main).overflowY === "visible";
        let top = 0;
        let bottom = document.documentElement.clientHeight;
        if (!inDocument) {
          const r = main.getBoundingClientRect();
          top = Math.max(top, r.top);
          bottom = Math.min(bottom, r.top + main.clientHeight);
        } else {
          for (const bar of document.querySelectorAll(".topbar, .timeline")) {
            const r = bar.getBoundingClientRect();
            if (!["sticky", "fixed"].includes(getComputedStyle(bar).position) || !r.height || r.bottom <= top || r.top >= bottom) continue;
            if (r.top <= top + 1) top = r.bottom;
            else bottom = Math.min(bottom, r.top);
          }
        }
        const r = card.getBoundingClientRect();
        resolve(!r.height ? "not shown" : r.top < top ? `${Math.round(top - r.top)} px above` : r.bottom > bottom ? `${Math.round(r.bottom - bottom)} px below` : "in view");
      };
      requestAnimationFrame(frame);
    }), id);
    const toTop = (page) => page.evaluate(() => { document.getElementById("main").scrollTop = 0; scrollTo(0, 0); });
    const allCards = (page) => page.waitForFunction((n) => document.querySelectorAll(".cards .node").length === n, { timeout: 60000 }, ids.length);
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      const where = `${size.width} px`;
      const phone = size.width <= 720;
      const page = await h.open(w, { ...size, hash: R2, query: "?view=cards" });
      await allCards(page);
      if (!phone) {
        // The counter's ↓ (a phone's only steps through its list), clicked at the top.
        await toTop(page);
        await page.click("#attention .attention-next");
        await settle(page);
        assert.equal(await whereAfterScroll(page, asks), "in view", `${where}: the counter's card`);
      }
      // A step back on the timeline rings the card of the step, far down.
      await toTop(page);
      await page.keyboard.press("ArrowLeft");
      await settle(page);
      const ringed = () => page.$eval(".cards .node.current", (e) => e.dataset.id);
      assert.equal(await ringed(), ids[(4 * 2000 - 2) % ids.length]);
      assert.equal(await whereAfterScroll(page, await ringed()), "in view", `${where}: the ringed card`);
      // Tab onto the last card from the one before it, focused where it is.
      await toTop(page);
      await page.$$eval(".cards .node", (els) => els[els.length - 2].focus({ preventScroll: true }));
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.dataset.id), ids[ids.length - 1], `${where}: Tab`);
      assert.equal(await whereAfterScroll(page, ids[ids.length - 1]), "in view", `${where}: the focused card`);
      // A step back in the graph: back in the cards, its card is ringed and shown.
      await page.evaluate(() => document.activeElement.blur());
      await toTop(page);
      await page.click('.view-switch [data-id="graph"]');
      await settle(page);
      await page.keyboard.press("ArrowLeft");
      await settle(page);
      await page.click('.view-switch [data-id="cards"]');
      await allCards(page);
      await settle(page);
      assert.equal(await ringed(), ids[(4 * 2000 - 3) % ids.length]);
      assert.equal(await whereAfterScroll(page, await ringed()), "in view", `${where}: the ringed card after the graph`);
      await close(page);
    }
  });

  test("the reader's scroll of the column wins over the page's, and nothing else does: a wheel over it or a key that scrolls it during the smooth scroll to a near card, a scroll from outside after a bring-into-view", async (t) => {
    const w = flatFan({ agents: 200 });
    const R2 = w.roots[0];
    const ids = Object.keys(w.trees[R2].nodes);
    const stopsOf = w.trees[R2].stops;
    // The card ArrowLeft rings next: the node of the step before the one shown.
    const page = await h.open(w, { hash: R2, query: "?view=cards" });
    await page.waitForFunction((n) => document.querySelectorAll(".cards .node").length === n, { timeout: 60000 }, ids.length);
    // Where #main and the card of `id` are, once #main has kept still for 20 frames.
    const still = (id) => page.evaluate((id) => new Promise((resolve) => {
      const main = document.getElementById("main");
      let last = null;
      let same = 0;
      const frame = () => {
        same = main.scrollTop === last ? same + 1 : 0;
        last = main.scrollTop;
        if (same < 20) { requestAnimationFrame(frame); return; }
        const card = document.querySelector(`.cards .node[data-id="${CSS.escape(id)}"]`).getBoundingClientRect();
        const box = main.getBoundingClientRect();
        resolve({ top: main.scrollTop, inView: card.top >= box.top && card.bottom <= box.top + main.clientHeight });
      };
      requestAnimationFrame(frame);
    }), id);
    // Puts the card the next step rings `screens` below the view (negative:
    // above), then steps back to it, having run `ready` in the page.
    let pos = stopsOf.length - 1;
    const stepTo = async (screens, ready = () => {}) => {
      pos--;
      const id = stopsOf[pos].node;
      await page.evaluate((id, screens) => {
        const main = document.getElementById("main");
        const card = document.querySelector(`.cards .node[data-id="${CSS.escape(id)}"]`);
        const offset = card.getBoundingClientRect().top - main.getBoundingClientRect().top + main.scrollTop;
        main.scrollTop = Math.max(0, offset - (1 + screens) * main.clientHeight);
      }, id, screens);
      await still(id);
      await page.evaluate(ready, id);
      await page.keyboard.press("ArrowLeft");
      return id;
    };
    // The card's step far down from the view: reached at once, and kept in view.
    let id = await stepTo(6);
    assert.deepEqual((await still(id)).inView, true, "the ringed card far away");
    const centre = (selector) => page.$eval(selector, (e) => { const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
    // Steps to a card `screens` below the view, and gives `input` once the
    // page's smooth scroll to it has begun (the mouse put at `pointAt` first).
    // Says where the view ended, and whether the input came while the card
    // was still on its way, as it does unless the machine is very slow.
    const during = async (screens, input, pointAt = null) => {
      if (pointAt) { const at = await centre(pointAt); await page.mouse.move(at.x, at.y); } else await page.mouse.move(0, 0);
      const id = await stepTo(screens, (id) => {
        window.from = document.getElementById("main").scrollTop;
        window.cameEarly = null;
        const early = () => {
          if (window.cameEarly != null) return;
          const main = document.getElementById("main");
          const card = document.querySelector(`.cards .node[data-id="${CSS.escape(id)}"]`).getBoundingClientRect();
          window.cameEarly = card.bottom > main.getBoundingClientRect().top + main.clientHeight;
        };
        for (const type of ["wheel", "keydown"]) addEventListener(type, early, { capture: true, passive: true });
      });
      await page.waitForFunction(() => document.getElementById("main").scrollTop > window.from, { polling: "raf" });
      await input();
      const end = await still(id);
      return { ...end, ...await page.evaluate(() => ({ from: window.from, early: window.cameEarly })) };
    };
    const wheelUp = () => page.mouse.wheel({ deltaY: -400 });
    // Input during the smooth scroll that doesn't scroll the column: a
    // modifier pressed, a wheel over the sessions or the details beside it,
    // an arrow key with nothing focused or pressed (it scrolls only the
    // document, which doesn't scroll on a wide page). The scroll goes on to
    // the card.
    const others = [
      ["Shift", () => page.keyboard.press("Shift"), null],
      ["Alt", () => page.keyboard.press("Alt"), null],
      ["ArrowDown with nothing pressed", () => page.keyboard.press("ArrowDown"), null],
      ["a wheel over the sessions", wheelUp, ".sessions"],
      ["a wheel over the details", wheelUp, "#detail"],
    ];
    for (const [what, input, pointAt] of others) {
      const end = await during(1.3, input, pointAt);
      assert.equal(end.inView, true, `${what} during the smooth scroll: the view stopped short of the card, at ${end.top}`);
    }
    // The reader's scroll of the column during the smooth scroll to a card,
    // by a key once the column has been pressed, or a wheel over it: the
    // smooth scroll stops, and the view stays short of the card. Tried again
    // should the input come only once the card is in view, which tells
    // nothing.
    const blank = await page.evaluate(() => {
      const r = document.getElementById("main").getBoundingClientRect();
      for (let x = r.left + 1; x < r.right; x += 2) {
        const at = document.elementFromPoint(x, r.top + r.height / 2);
        if (at && at.closest("#main") && !at.closest(".node, button, a, input, summary, [tabindex]")) return { x, y: r.top + r.height / 2 };
      }
      return null;
    });
    assert.ok(blank, "a place in the column that is no card or control");
    await page.mouse.click(blank.x, blank.y);
    const readers = [
      ["ArrowUp", () => page.keyboard.press("ArrowUp"), null],
      ["a wheel over the cards", wheelUp, "#main"],
    ];
    for (const [what, input, pointAt] of readers) {
      let tries = 0;
      for (;;) {
        const end = await during(1.8, input, pointAt);
        if (!end.early && ++tries < 5) continue;
        if (!end.early) { t.diagnostic(`${what}: came each time once the card was in view`); break; }
        assert.equal(end.inView, false, `the view went on to the card after the reader's ${what}`);
        assert.ok(end.top < end.from + 1.8 * 800, `${what}: the view went on down to ${end.top}`);
        break;
      }
    }
    // A scroll the page didn't make, with no input from the reader, right
    // after the page brought a card into view (at once, and smoothly): the
    // view stays where that scroll took it.
    for (const screens of [6, 1.5]) {
      // Once the page's scroll has begun, at the next frame.
      id = await stepTo(screens, () => {
        const main = document.getElementById("main");
        window.moved = new Promise((resolve) => main.addEventListener("scroll", () => requestAnimationFrame(() => {
          main.scrollTop -= 3000;
          resolve(main.scrollTop);
        }), { once: true }));
      });
      const moved = await page.evaluate(() => window.moved);
      const end = await still(id);
      // (The engine may move it a little to keep what shows in place as the
      // boxes around are laid out.)
      assert.ok(!end.inView && Math.abs(end.top - moved) < 400, `${screens} screens away: scrolled to ${moved}, then to ${end.top}`);
    }
    await close(page);
  });

  test("a session that hadn't started at a past step, and the picture's name", async () => {
    const t = tree(nodes, stops(5, [R]), { past: { e00000: {} } });
    const w = world([summary(R, { title: "Root" })], { [R]: t });
    const page = await h.open(w);
    assert.match(await page.$eval("a.save", (e) => e.download), /^kestrune-root0001-\d{8}-\d{6}\.png$/);
    await page.keyboard.press("Home");
    await settle(page);
    await settle(page);
    assert.equal(await text(page, "#view .loading"), "This session hadn’t started yet at this point.");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await settle(page);
    await settle(page);
    const stop = t.stops[2];
    const stamp = stop.ts.slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
    assert.equal(await page.$eval("a.save", (e) => e.download), `kestrune-root0001-${stamp}.png`);
    assert.match(await page.$eval("a.save", (e) => e.href), /@e00002$/);
    assert.match(await text(page, ".as-of"), /— step 3 of 5$/);
    assert.ok(await page.$eval(`.node[data-id="${R}"]`, (e) => e.classList.contains("current")));
    await close(page);
  });

  test("the view switch is stored, and the address chooses without storing", async () => {
    const w = world([summary(R, { title: "Root" })], { [R]: tree(nodes, stops(3, [R])) });
    let page = await h.open(w);
    assert.equal(await page.$eval(".view-switch .on", (e) => e.dataset.id), "cards");
    await page.click('.view-switch [data-id="graph"]');
    await settle(page);
    assert.equal(await page.evaluate(() => localStorage.getItem("kestruneView")), "graph");
    await page.waitForFunction(() => window.d3 && typeof window.d3.forceSimulation === "function");
    assert.equal(await page.$$eval(".cards", (e) => e.length), 0);
    assert.equal(await page.$$eval(".graph-host", (e) => e.length), 1);
    await close(page);
    page = await h.open(w, { query: "?view=cards", storage: { kestruneView: "graph" } });
    assert.equal(await page.$eval(".view-switch .on", (e) => e.dataset.id), "cards");
    assert.equal(await page.evaluate(() => localStorage.getItem("kestruneView")), "graph");
    await close(page);
  });
});

describe("timeline", () => {
  const R = "claude-code:tl";
  const at = (n) => world([summary(R, { title: "T" })], { [R]: tree([node(R, { title: "T" })], stops(n, [R])) });
  const slider = (page) => page.$eval("#slider", (s) => ({
    disabled: s.disabled, max: s.max, value: s.value, pct: s.style.getPropertyValue("--pct"), spoken: s.getAttribute("aria-valuetext"),
  }));
  const ticks = (page) => page.$$eval("#ticks .tick", (els) => els.length);

  test("one stop: a disabled, full slider", async () => {
    const page = await h.open(at(1), { width: 1064 });
    assert.deepEqual(await slider(page), { disabled: true, max: "0", value: "0", pct: "100%", spoken: "Step 1 of 1: Step number 1" });
    assert.equal(await text(page, "#step-count"), "Step 1 of 1");
    assert.equal(await ticks(page), 1);
    assert.ok(await page.$eval("#prev", (b) => b.disabled));
    assert.ok(await page.$eval("#next", (b) => b.disabled));
    await close(page);
  });

  test("100 stops get ticks, 400 on the same track do not", async () => {
    let page = await h.open(at(100), { width: 1064 });
    const track = await page.$eval("#track", (t) => t.clientWidth);
    assert.ok(track >= 500 && track <= 1000, `track is ${track} px`);
    assert.equal(await ticks(page), 100);
    assert.equal(await page.$$eval("#ticks .tick.ahead", (e) => e.length), 0);
    assert.equal((await slider(page)).pct, "100%");
    // Stepping back marks the ticks after the position.
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowRight");
    await settle(page);
    assert.equal(await page.$$eval("#ticks .tick.ahead", (e) => e.length), 98);
    assert.equal((await slider(page)).value, "1");
    await close(page);

    page = await h.open(at(400), { width: 1064 });
    assert.equal(await ticks(page), 0);
    assert.equal(await text(page, "#step-count"), "Step 400 of 400");
    await close(page);
  });

  test("keys and buttons move, the past stays put as events arrive, Live returns", async () => {
    const w = at(100);
    const page = await h.open(w);
    const state = () => page.evaluate(() => ({
      count: document.getElementById("step-count").textContent,
      mode: document.getElementById("mode").textContent,
      live: document.getElementById("live-text").textContent,
      lit: document.getElementById("live").classList.contains("on"),
    }));
    assert.deepEqual(await state(), { count: "Step 100 of 100", mode: "Live", live: "Live", lit: true });
    // The mode pill's dot takes the pill's colour, and the top bar keeps its
    // height whichever pill shows.
    const pill = () => page.evaluate(() => ({
      bar: document.querySelector(".topbar").getBoundingClientRect().height,
      colour: getComputedStyle(document.querySelector("#mode .mode")).color,
      dot: getComputedStyle(document.querySelector("#mode .dot")).backgroundColor,
    }));
    const live = await pill();
    assert.equal(live.dot, live.colour);
    assert.equal(live.colour, await page.evaluate(() => getComputedStyle(document.querySelector("#live")).color), "the state's green");
    // Keys pressed one after another, quicker than a step rests: in one go.
    await page.evaluate(() => {
      for (const key of ["Home", "ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft"]) {
        document.body.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      }
    });
    await settle(page);
    const s = await state();
    assert.equal(s.count, "Step 3 of 100");
    assert.match(s.mode, /^Viewing /);
    assert.equal(s.live, "Go to live");
    assert.equal(s.lit, false);
    const past = await pill();
    assert.equal(past.dot, past.colour);
    assert.equal(past.bar, live.bar, "the top bar keeps its height");
    // Only the step the keys rested on was loaded.
    const loads = await page.evaluate(() => window.fake.calls.filter((c) => c.until != null).map((c) => c.until));
    assert.deepEqual(loads, ["e00002"]);
    // New events: the view stays on the same event and the count grows.
    await page.evaluate((R) => {
      const t = window.fake.world.trees[R];
      t.stops = t.stops.concat([{ id: "z1", ts: new Date().toISOString(), node: R, type: "status", category: "task", label: "more" }]);
      window.fake.change();
    }, R);
    await settle(page);
    assert.equal((await state()).count, "Step 3 of 101");
    // Keys typed into a text field or with a modifier do nothing.
    await page.keyboard.down("Control");
    await page.keyboard.press("KeyL");
    await page.keyboard.up("Control");
    assert.equal((await state()).count, "Step 3 of 101");
    await page.click("#next");
    await settle(page);
    assert.equal((await state()).count, "Step 4 of 101");
    await page.keyboard.press("l");
    await settle(page);
    assert.deepEqual(await state(), { count: "Step 101 of 101", mode: "Live", live: "Live", lit: true });
    await page.keyboard.press("ArrowLeft");
    await page.click("#live");
    await settle(page);
    assert.equal((await state()).count, "Step 101 of 101");
    await close(page);
  });

  test("dragging the slider loads only the step it rests on, cached afterwards", async () => {
    const page = await h.open(at(100));
    await page.evaluate(() => {
      const s = document.getElementById("slider");
      for (let v = 99; v >= 10; v--) { s.value = String(v); s.dispatchEvent(new Event("input")); }
    });
    await settle(page);
    await page.waitForFunction(() => document.getElementById("step-count").textContent === "Step 11 of 100");
    await settle(page);
    const loads = () => page.evaluate(() => window.fake.calls.filter((c) => c.until != null).map((c) => c.until));
    assert.deepEqual(await loads(), ["e00010"]);
    await page.keyboard.press("ArrowRight");
    await settle(page);
    await page.keyboard.press("ArrowLeft");
    await settle(page);
    assert.deepEqual(await loads(), ["e00010", "e00011"], "a step shown before was asked for again");
    await close(page);
  });

  test("a long label's tip keeps its start and end", async () => {
    const w = at(50);
    w.trees[R].stops[10].label = "Begin " + "middle ".repeat(400) + "the very end";
    const page = await h.open(w, { width: 900 });
    const box = await page.$eval("#slider", (s) => { const b = s.getBoundingClientRect(); return { x: b.left, y: b.top + b.height / 2, w: b.width }; });
    await page.mouse.move(box.x + 9 + (box.w - 18) * 10 / 49, box.y);
    await settle(page);
    const tip = await page.$eval("#hover-tip", (t) => ({ hidden: t.hidden, text: t.textContent, width: t.getBoundingClientRect().width }));
    assert.equal(tip.hidden, false);
    assert.match(tip.text, /^11 · .*Begin middle .*….*middle the very end$/);
    assert.ok(tip.width <= 900 * 0.8 + 1, `tip is ${tip.width} px wide`);
    await page.mouse.move(box.x, box.y + 200);
    assert.equal(await page.$eval("#hover-tip", (t) => t.hidden), true);
    await close(page);
  });
});

describe("data and refresh", () => {
  const A = "claude-code:aaaa1111";
  const B = "codex:bbbb2222";
  const two = () => world([summary(A, { title: "Alpha" }), summary(B, { title: "Beta" })], {
    [A]: tree([node(A, { title: "Alpha" })], stops(4, [A], { prefix: "a" })),
    [B]: tree([node(B, { title: "Beta" })], stops(6, [B], { prefix: "b" })),
  });
  const liveCalls = (page) => page.evaluate(() => window.fake.calls.filter((c) => c.until == null).length);
  // The live loads since `before` was counted: once the `want` expected have
  // come (however slow the machine), and a second more for any extra.
  const loadsAfter = async (page, before, want) => {
    await page.waitForFunction((n) => window.fake.calls.filter((c) => c.until == null).length >= n, { timeout: 60000 }, before + want)
      .catch(() => {});  // too few: the count says how many
    await settle(page);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1000)));
    return (await liveCalls(page)) - before;
  };

  test("changes during a refresh cause exactly one more", async () => {
    const page = await h.open(two());
    const before = await liveCalls(page);
    await page.evaluate(() => {
      window.fake.delay = 150;
      window.fake.change();
      setTimeout(() => { window.fake.change(); window.fake.change(); window.fake.change(); }, 20);
    });
    // The second, once answered, is the last.
    await page.waitForFunction((n) => window.fake.calls.filter((c) => c.until == null).length >= n, {}, before + 2);
    await settle(page);
    assert.equal(await liveCalls(page), before + 2);
    await close(page);
  });

  test("start-up asks the viewer's info once, its stream open, and loads once", async () => {
    const page = await h.open({ ...two(), version: 7 });
    await settle(page);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 600)));
    assert.deepEqual(await page.evaluate(() => [window.fake.infos, window.fake.calls.filter((c) => c.until == null).length]), [1, 1]);
    assert.equal(await text(page, "#mode"), "Live");
    await close(page);
  });

  test("a counted change that the document in hand or on its way reflects loads nothing; the stream's first opening loads when the count differs, every return after being down loads", async () => {
    const page = await h.open({ ...two(), version: 7 }, { setup: "window.fakeStaysDown = true" });
    // The stream opens late, at the count the first load reflects: one load
    // in all, and the count asked again as it opens.
    await page.evaluate(() => window.fake.status(true));
    await settle(page);
    assert.equal(await liveCalls(page), 1);
    assert.equal(await page.evaluate(() => window.fake.infos), 2);
    // The loads after a change told with `version` (none: not counted) and,
    // while its load is on its way, changes told with `during`.
    const loads = async (version, during, want) => {
      const before = await liveCalls(page);
      await page.evaluate((version, during) => {
        window.fake.delay = 100;
        window.fake.world.version = version;
        window.fake.change(version ?? undefined);
        setTimeout(() => { for (const n of during) window.fake.change(n); }, 20);
      }, version, during);
      return loadsAfter(page, before, want);
    };
    const cases = [
      [8, [7, 8], 1, "what the load on its way reflects"],
      [9, [10], 2, "a change after what the load on its way reflects"],
      [9, [], 0, "what the document in hand reflects"],
      [null, [], 1, "a change not counted"],
      [12, [], 1, "a change after one not counted"],
    ];
    for (const [version, during, want, what] of cases) assert.equal(await loads(version, during, want), want, what);
    // The stream breaks and comes back at the count `version`; `meanwhile`
    // changes the count once the load on its way (if `loading`) has asked it.
    const reopens = async (version, { loading = false, meanwhile = null } = {}, want) => {
      const before = await liveCalls(page);
      await page.evaluate((version, loading, meanwhile) => {
        window.fake.delay = loading ? 100 : 0;
        window.fake.status(false);
        window.fake.world.version = version;
        if (loading) window.fake.change();
        setTimeout(() => {
          if (meanwhile != null) window.fake.world.version = meanwhile;
          window.fake.status(true);
        }, 20);
      }, version, loading, meanwhile);
      return loadsAfter(page, before, want);
    };
    // Whatever the counts, each return loads: the stream may be another
    // viewer's, which counts anew.
    const returns = [
      [12, {}, 1, "the count the document reflects"],
      [15, {}, 1, "changes while it was down"],
      [3, {}, 1, "another viewer's stream, counting anew"],
      [3, {}, 1, "that viewer again, at the same count"],
      [4, { loading: true }, 2, "a load on its way as it returns, and one more"],
      [5, { loading: true, meanwhile: 6 }, 2, "a change after the load on its way asked the count"],
    ];
    for (const [version, how, want, what] of returns) assert.equal(await reopens(version, how, want), want, what);
    // Once the stream is down, the count the document reflects is forgotten:
    // a change told with it loads.
    const before = await liveCalls(page);
    await page.evaluate(() => { window.fake.status(false); window.fake.change(window.fake.world.version); });
    assert.equal(await loadsAfter(page, before, 1), 1, "a change told with the old count while down");
    await close(page);
  });

  test("the address chooses the session; an unknown one returns to where it was", async () => {
    const page = await h.open(two(), { hash: B });
    assert.equal(await page.$eval("button.session.selected", (e) => e.dataset.id), B);
    assert.equal(await text(page, ".session-name"), "Beta");
    assert.equal(await text(page, "#step-count"), "Step 6 of 6");
    await page.evaluate(() => { location.hash = "#" + encodeURIComponent("claude-code:nothere"); });
    await page.waitForFunction((B) => location.hash === "#" + encodeURIComponent(B) && document.querySelector(".session-name"), {}, B);
    await settle(page);
    assert.equal(await text(page, ".session-name"), "Beta");
    // Choosing in the list switches, names it in the address and loads its timeline.
    await page.click(`button.session[data-id="${A}"]`);
    await settle(page);
    assert.equal(await page.evaluate(() => decodeURIComponent(location.hash)), "#" + A);
    assert.equal(await text(page, ".session-name"), "Alpha");
    assert.equal(await text(page, "#step-count"), "Step 4 of 4");
    await close(page);
  });

  test("the mode pill and Live button follow the stream; its return refreshes", async () => {
    const page = await h.open(two(), { setup: "window.fakeStaysDown = true" });
    assert.equal(await text(page, "#mode"), "Reconnecting…");
    assert.equal(await page.$eval("#mode .mode", (e) => e.className), "mode offline");
    assert.equal(await page.$eval("#live", (e) => e.classList.contains("on")), false);
    const before = await liveCalls(page);
    await page.evaluate(() => window.fake.status(true));
    await settle(page);
    assert.equal(await text(page, "#mode"), "Live");
    assert.equal(await page.$eval("#live", (e) => e.classList.contains("on")), true);
    assert.equal(await liveCalls(page), before + 1);
    await page.evaluate(() => window.fake.status(false));
    await settle(page);
    assert.equal(await text(page, "#mode"), "Reconnecting…");
    assert.equal(await page.$eval("#live", (e) => e.classList.contains("on")), false);
    await close(page);
  });

  test("a graph that changes with time is fetched again when it says", async () => {
    const page = await h.open(two());
    const before = await liveCalls(page);
    // The next document says it changes 1.5 s from now; the one after, never.
    await page.evaluate(() => {
      window.fake.world.recheck_ms = Date.now() + 1500;
      window.fake.change();
      setTimeout(() => { window.fake.world.recheck_ms = null; }, 50);
    });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 700)));
    assert.equal(await liveCalls(page), before + 1, "refreshed before its time");
    await page.waitForFunction((n) => window.fake.calls.filter((c) => c.until == null).length >= n, {}, before + 2);
    await settle(page);
    assert.equal(await liveCalls(page), before + 2);
    await close(page);
  });

  test("a failing source shows the banner, and the next good refresh clears it", async () => {
    const page = await h.open(two());
    await page.evaluate(() => {
      window.fake.saved = window.fake.document;
      window.fake.document = () => { throw new Error("500 boom"); };
      window.fake.change();
    });
    await settle(page);
    assert.equal(await text(page, "#banner"), "Can't reach the viewer: 500 boom. Is kestrune view still running?");
    assert.deepEqual(await texts(page, "#banner code"), ["kestrune view"], "the command shows as code");
    assert.equal(await text(page, ".session-name"), "Alpha", "the last graph stays");
    await page.evaluate(() => { window.fake.document = window.fake.saved; window.fake.change(); });
    await settle(page);
    assert.equal(await page.$eval("#banner", (e) => e.hidden), true);
    await close(page);
  });
});

describe("look", () => {
  test("the light and dark schemes recolour the page", async () => {
    const w = world([summary("claude-code:c1", { title: "c" })]);
    const page = await h.open(w);
    const colours = () => page.evaluate(() => [getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.body).color, getComputedStyle(document.documentElement).getPropertyValue("--panel-2").trim()]);
    assert.deepEqual(await colours(), ["rgb(246, 246, 243)", "rgb(28, 28, 30)", "#fafaf8"]);
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
    assert.deepEqual(await colours(), ["rgb(19, 19, 21)", "rgb(236, 236, 239)", "#202024"]);
    await close(page);
  });

  test("the columns by window width, and no motion when it is unwanted", async () => {
    const w = world([summary("claude-code:c1", { title: "c" })]);
    const page = await h.open(w, { width: 1101 });
    const columns = () => page.evaluate(() => [getComputedStyle(document.querySelector(".sessions")).width,
      getComputedStyle(document.getElementById("detail")).display]);
    assert.deepEqual(await columns(), ["290px", "block"]);
    await page.setViewport({ width: 1100, height: 800 });
    assert.deepEqual(await columns(), ["250px", "none"]);
    await page.emulateMediaFeatures([{ name: "prefers-reduced-motion", value: "reduce" }]);
    assert.equal(await page.$eval("button.session > .dot", (e) => getComputedStyle(e).animationName), "none");
    await close(page);
  });

  test("the icon and app marks are images the policy allows", async () => {
    const w = world([summary("claude-code:c1"), summary("codex:c2"), summary("gemini:c3"), summary("cursor:c4"),
      summary("run:c5"), summary("zed:c6"), summary("9lives:c7"), summary("_x:c8")]);
    const page = await h.open(w, { width: 1400 });
    const images = await page.$$eval("img", (els) => els.map((e) => [e.alt, e.complete && e.naturalWidth > 0]));
    assert.ok(images.every(([, ok]) => ok), JSON.stringify(images));
    const marks = await page.$$eval("#session-list img.app-icon", (els) => els.map((e) => decodeURIComponent(e.src).match(/>([^<]*)<\/text>/)?.[1] ?? ""));
    assert.deepEqual(marks, ["", "", "", "", "", "Z", "9", "?"]);
    await close(page);
  });
});
