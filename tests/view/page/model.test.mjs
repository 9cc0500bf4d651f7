// What the page shows, worked out in node from documents alone: the sessions
// listed and their folders, how a session is doing, the tree's hidden nodes
// and waits, and where a past step viewed goes when the steps change. And the
// state: loaded without a page, drawn once a frame however often it changes.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  appFilterOn, blockedText, folderGroups, hidden, hiddenCount, keptStep, known, needsYouIn, sessionLook, sessionStatus,
  visibleRoots,
} from "../../../src/view/page/model.js";
import { DAY, MINUTE, iso, node, summary, tree, world } from "./fixtures.mjs";

const NOW = Date.parse("2025-06-01T12:00:00Z");
const settings = (over = {}) => ({ root: null, showDone: true, showAll: false, hiddenApps: new Set(), ...over });
const docOf = (summaries) => world(summaries);

describe("the sessions listed", () => {
  const doc = docOf([
    summary("claude-code:new", { last_event_at: iso(MINUTE, NOW) }),
    summary("codex:done", { state: "completed", last_event_at: iso(MINUTE, NOW) }),
    summary("codex:busy", { state: "completed", busy: true, last_event_at: iso(MINUTE, NOW) }),
    summary("claude-code:old", { last_event_at: iso(2 * DAY, NOW) }),
  ]);
  const cases = [
    ["everything recent", {}, ["claude-code:new", "codex:done", "codex:busy"]],
    ["Older on", { showAll: true }, ["claude-code:new", "codex:done", "codex:busy", "claude-code:old"]],
    ["Completed off: a busy finished one stays", { showDone: false }, ["claude-code:new", "codex:busy"]],
    ["the shown session always", { showDone: false, root: "claude-code:old" }, ["claude-code:new", "codex:busy", "claude-code:old"]],
    ["an app hidden", { hiddenApps: new Set(["codex"]) }, ["claude-code:new"]],
    ["every app hidden counts as none", { hiddenApps: new Set(["codex", "claude-code"]) }, ["claude-code:new", "codex:done", "codex:busy"]],
    ["a hidden app no longer listed", { hiddenApps: new Set(["cursor"]) }, ["claude-code:new", "codex:done", "codex:busy"]],
  ];
  for (const [what, over, want] of cases) {
    test(what, () => assert.deepEqual(visibleRoots(doc, settings(over), NOW), want));
  }

  test("the app filter is off with one app in use, whatever is stored", () => {
    const one = docOf([summary("codex:a"), summary("codex:b")]);
    assert.equal(appFilterOn(one, settings({ hiddenApps: new Set(["codex"]) })), false);
    assert.deepEqual(visibleRoots(null, settings(), NOW), []);
  });

  test("folders keep their first order and are named by as much of their path as tells them apart", () => {
    const doc = docOf([
      summary("codex:1", { cwd: "/home/me/a/app" }), summary("codex:2", { cwd: "/srv/b/app" }),
      summary("codex:3", { cwd: "/home/me/site" }), summary("codex:4"), summary("codex:5", { cwd: "/home/me/a/app" }),
    ]);
    assert.deepEqual(folderGroups(doc, doc.roots).map(({ name, sessions }) => [name, sessions]), [
      ["a/app", ["codex:1", "codex:5"]], ["b/app", ["codex:2"]], ["site", ["codex:3"]], ["No folder", ["codex:4"]],
    ]);
  });
});

test("how a session is doing: needing you first, then a deadlock, then being stuck, then its headline", () => {
  const base = summary("codex:s", { headline: "Editing a.cpp" });
  const cases = [
    [{ needs_you: node("codex:s/a", { attention: "Approve Bash" }) }, "Needs you: Approve Bash", "attention", "input_required"],
    [{ needs_you: node("codex:s/a", { agent_type: "Explore", title: "look" }) }, "Needs you: Explore look", "attention", "input_required"],
    [{ deadlocked: true, stuck: { id: "codex:s" } }, "Deadlocked: waiting on a session that waits on it", "problem", "working"],
    [{ stuck: { id: "codex:s" } }, "Looks stuck: no activity", "problem", "working"],
    [{}, "Editing a.cpp", "", "working"],
    [{ headline: null, state: "idle", busy: true }, "Idle", "", "working"],
  ];
  for (const [over, text, kind, look] of cases) {
    const session = { ...base, ...over };
    assert.deepEqual(sessionStatus(session), { text, kind }, JSON.stringify(over));
    assert.equal(sessionLook(session), look, JSON.stringify(over));
  }
});

describe("the tree", () => {
  const R = "claude-code:r";
  // r ─ a (done) ─ a1 (done)
  //   ├ b (done) ─ b1 (working)
  //   └ c (done) ─ d (done) ─ c (a cycle back)
  const graph = tree([
    node(R, { children: [`${R}/a`, `${R}/b`, `${R}/c`] }),
    node(`${R}/a`, { state: "completed", children: [`${R}/a1`] }), node(`${R}/a1`, { state: "canceled" }),
    node(`${R}/b`, { state: "completed", children: [`${R}/b1`] }), node(`${R}/b1`, { state: "input_required" }),
    node(`${R}/c`, { state: "completed", children: [`${R}/d`] }), node(`${R}/d`, { state: "completed", children: [`${R}/c`] }),
  ]);

  test("with Completed off a finished subtree is hidden, one with anything unfinished or kept is not", () => {
    const off = settings({ root: R, showDone: false });
    const none = new Set();
    assert.deepEqual([`${R}/a`, `${R}/a1`, `${R}/b`, `${R}/b1`, `${R}/c`, `${R}/d`].map((id) => hidden(graph, id, none, off)),
      [true, true, false, false, true, true]);
    assert.equal(hidden(graph, `${R}/a`, new Set([`${R}/a1`]), off), false, "a kept node keeps its parents");
    assert.equal(hiddenCount(graph, none, off), 4);
    assert.equal(hiddenCount(graph, none, settings({ root: R })), 0, "Completed on hides nothing");
  });

  test("the first node that needs you, nearest the root first; the root when none does", () => {
    assert.equal(needsYouIn(graph, R), `${R}/b1`);
    assert.equal(needsYouIn(graph, `${R}/c`), `${R}/c`);
  });

  test("what a blocked node waits on, in one line", () => {
    const g = tree([node(R), node(`${R}/x`, { title: "x" }), node(`${R}/y`, { title: "y", stale: true }), node(`${R}/z`)]);
    assert.equal(blockedText(g, { cycle: true, on: [`${R}/x`, `${R}/y`, `${R}/z`, "codex:gone"], starting: 1, open_tasks: 2 }),
      "Deadlock · Waiting on x, y (looks stuck), 2 more · 1 agent starting · 2 open tasks ahead");
    assert.equal(blockedText(g, { on: ["codex:gone12345"] }), "Waiting on gone1234");
  });

  test("a document knows its sessions, nodes and others", () => {
    const doc = { sessions: { s: {} }, nodes: { n: {} }, others: { o: {} } };
    assert.deepEqual(["s", "n", "o", "x", null].map((id) => known(doc, id)), [true, true, true, false, false]);
    assert.equal(known(null, "s"), false);
  });
});

test("a past step viewed stays on its step, else goes to the newest one before it still there", () => {
  const steps = (...ids) => ids.map((id) => ({ id }));
  const old = steps("a", "b", "c", "d");
  assert.deepEqual(keptStep(old, 2, steps("a", "b", "c", "d", "e")), { pos: 2, moved: false });
  assert.deepEqual(keptStep(old, 2, steps("x", "c")), { pos: 1, moved: false });
  assert.deepEqual(keptStep(old, 3, steps("a", "b", "e")), { pos: 1, moved: true });
  assert.deepEqual(keptStep(old, 1, steps("c", "d")), { pos: 0, moved: true });
});

describe("the state", () => {
  test("loads without a page, draws once a frame after changes, not for a value set again", async () => {
    const frames = [];
    globalThis.requestAnimationFrame = (fn) => { frames.push(fn); return frames.length; };
    globalThis.cancelAnimationFrame = (n) => { frames[n - 1] = null; };
    const { S, drawNow, drawWith, update } = await import("../../../src/view/page/state.js");
    const frame = () => { const due = frames.splice(0); for (const fn of due) if (fn) fn(); };
    let draws = 0;
    let during = null;
    drawWith(() => { draws++; if (during) { const changes = during; during = null; update(changes); } });
    frame();
    assert.equal(draws, 1, "the first draw");
    update({ selected: "a" });
    update({ selected: "b", showAll: true });
    assert.equal(draws, 0 + 1, "nothing drawn before the frame");
    frame();
    assert.equal(draws, 2);
    assert.equal(S.selected, "b");
    update({ selected: "b" });
    frame();
    assert.equal(draws, 2, "an unchanged value draws nothing");
    during = { selected: "c" };
    update({ selected: "d" });
    frame();
    frame();
    assert.deepEqual([draws, S.selected], [4, "c"], "a change made while drawing is drawn at the next frame");
    update({ selected: "e" });
    drawNow();
    frame();
    assert.equal(draws, 5, "drawn now, and not again at the frame");
    assert.throws(() => update({ nothing: 1 }), /no view state "nothing"/);
    assert.throws(() => { S.selected = "x"; }, TypeError);
  });
});
