// The graph view, the other sessions around it, the details, cloud alerts and
// the phone's pages, in a real browser against the fake data source.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { close, start, settle, text, texts, timeClick } from "./harness.mjs";
import { addAgents, bigWorld, flatFan, laterAgents, node, summary, tree, world } from "./fixtures.mjs";

let h;
before(async () => { h = await start(); });
after(async () => { await h.stop(); });

const ROOT = "claude-code:root0001";

// A session whose root has `fan` children, each with `deep` children of its own.
function fanWorld(fan, deep = 0, { others = [], extra = {}, rootOver = {} } = {}) {
  const nodes = [];
  const kids = [];
  for (let i = 0; i < fan; i++) {
    const id = `${ROOT}/a${i}`;
    const grand = Array.from({ length: deep }, (_, j) => node(`${id}-${j}`, { parent: id, agent_type: "Explore", title: `g${i}.${j}` }));
    nodes.push(node(id, { parent: ROOT, agent_type: "Explore", title: `helper ${i}`, children: grand.map((g) => g.id) }), ...grand);
    kids.push(id);
  }
  const sessions = [summary(ROOT, { title: "the root", cwd: "/home/me/proj" }), ...others];
  return {
    ...world(sessions, { [ROOT]: tree([node(ROOT, { title: "the root", cwd: "/home/me/proj", children: kids, ...rootOver }), ...nodes]) }),
    ...extra,
  };
}

async function graphPage(w, options = {}) {
  const page = await h.open(w, { query: "?view=graph", reduced: true, ...options });
  await page.waitForSelector("g.gnode");
  await settle(page);
  return page;
}

// Each drawn node: its id, place in the graph and its shape's box on screen.
const drawnNodes = (page) => page.$$eval("g.gnode:not(.leaving)", (els) => els.map((el) => {
  const [, x, y] = el.getAttribute("transform").match(/translate\(([^,]+),([^)]+)\)/).map(Number);
  const b = el.querySelector(".shape").getBoundingClientRect();
  const l = el.querySelector(".label").getBoundingClientRect();
  return { id: el.dataset.id, x, y, box: { left: b.left, right: b.right, top: b.top, bottom: b.bottom }, label: { left: l.left, right: l.right, top: l.top, bottom: l.bottom } };
}));

const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

function assertApart(nodes, what = "box") {
  for (let i = 0; i < nodes.length; i++) {
    for (let j = i + 1; j < nodes.length; j++) {
      assert.ok(!overlap(nodes[i][what], nodes[j][what]), `${nodes[i].id} and ${nodes[j].id} overlap`);
    }
  }
}

// The heights that nodes settle at, grouped into rows: nodes within a few
// pixels (`within`) of each other share one.
function rows(nodes, within = 8) {
  const out = [];
  for (const n of [...nodes].sort((a, b) => a.y - b.y)) {
    const row = out.at(-1);
    if (row && n.y - row.at(-1).y <= within) row.push(n);
    else out.push([n]);
  }
  return out;
}

describe("graph layout", () => {
  // A family's row is kept by the forces: the links don't pull it up into an
  // arc around the parent, and the boxes don't stack siblings.
  for (const { fan, width, height, count } of [
    { fan: 3, width: 1280, height: 800, count: 1 },
    { fan: 4, width: 1280, height: 800, count: 1 },
    { fan: 8, width: 1280, height: 800, count: 3 },
    { fan: 9, width: 1280, height: 640, count: 3 },
  ]) {
    test(`a tree of ${fan + 1} nodes at ${width} × ${height}: siblings settle in ${count} row(s)`, async () => {
      const page = await graphPage(fanWorld(fan), { width, height });
      const [root, ...kids] = await drawnNodes(page);
      const found = rows(kids);
      assert.equal(found.length, count, JSON.stringify(kids.map((k) => [k.id.slice(-2), Math.round(k.y)])));
      // Neighbours take turns between the rows, in order.
      found.forEach((row, i) => row.forEach((k) => assert.equal(kids.indexOf(k) % count, i, `${k.id} in row ${i + 1}`)));
      assert.ok(found[0][0].y > root.y + 60);
      for (let i = 1; i < found.length; i++) assert.ok(found[i][0].y - found[i - 1].at(-1).y > 40, "rows apart");
      await close(page);
    });
  }


  test("four children: in order across, below the root, apart", async () => {
    const page = await graphPage(fanWorld(4));
    const nodes = await drawnNodes(page);
    assert.equal(nodes.length, 5);
    const [root, ...kids] = nodes;
    assert.equal(root.id, ROOT);
    assert.ok(kids.every((k) => k.y > root.y + 60));
    assert.deepEqual(kids.map((k) => k.id), [...kids].sort((a, b) => a.x - b.x).map((k) => k.id), "children keep their order across");
    assertApart(nodes);
    assertApart(nodes, "label");
    // Labels are the agents' names, and the graph fits inside its host.
    assert.deepEqual(await texts(page, "g.gnode .label"), ["the root", "Explore helper 0", "Explore helper 1", "Explore helper 2", "Explore helper 3"]);
    const inside = await page.evaluate(() => {
      const host = document.querySelector(".graph-host").getBoundingClientRect();
      return [...document.querySelectorAll("g.gnode .shape")].every((s) => {
        const b = s.getBoundingClientRect();
        return b.left >= host.left && b.right <= host.right && b.top >= host.top && b.bottom <= host.bottom;
      });
    });
    assert.ok(inside, "fitted in view");
    await close(page);
  });

  test("nine children in a small window: neighbours at different heights, in order, apart", async () => {
    const page = await graphPage(fanWorld(9), { width: 1280, height: 640 });
    const [root, ...kids] = await drawnNodes(page);
    for (let i = 1; i < kids.length; i++) assert.ok(Math.abs(kids[i].y - kids[i - 1].y) > 20, "neighbours take turns between rows");
    assert.deepEqual(kids.map((k) => k.id), [...kids].sort((a, b) => a.x - b.x).map((k) => k.id));
    assert.ok(kids.every((k) => k.y > root.y));
    assertApart([root, ...kids]);
    await close(page);
  });

  test("sixty nodes: each generation below the last, subtrees side by side, nothing on top of another", async () => {
    const page = await graphPage(fanWorld(5, 11), { width: 1400, height: 900 });
    const nodes = await drawnNodes(page);
    assert.equal(nodes.length, 61);
    const at = new Map(nodes.map((n) => [n.id, n]));
    for (let i = 0; i < 5; i++) {
      const parent = at.get(`${ROOT}/a${i}`);
      for (let j = 0; j < 11; j++) assert.ok(at.get(`${ROOT}/a${i}-${j}`).y > parent.y, "grandchildren below their parent");
    }
    // Each subtree's middle lies left of the next one's.
    const middles = [0, 1, 2, 3, 4].map((i) => {
      const xs = nodes.filter((n) => n.id.startsWith(`${ROOT}/a${i}-`)).map((n) => n.x);
      return xs.reduce((a, b) => a + b, 0) / xs.length;
    });
    assert.deepEqual(middles, [...middles].sort((a, b) => a - b));
    assertApart(nodes);
    await close(page);
  });

  test("long names are cut in the middle, words after a space; waits dash the tree line or add an arrow", async () => {
    const w = fanWorld(2);
    const t = w.trees[ROOT];
    t.nodes[`${ROOT}/a0`].title = "abcdefghijklmnopqrst";
    t.nodes[`${ROOT}/a0`].agent_type = "default";
    t.nodes[`${ROOT}/a1`].purpose = "Look through every parser file for the bug";
    t.nodes[ROOT].blocked = { on: [`${ROOT}/a0`] };
    t.nodes[`${ROOT}/a1`].blocked = { on: [`${ROOT}/a0`] };
    const page = await graphPage(w);
    const labels = await texts(page, "g.gnode .label");
    assert.equal(labels[1], "abcdefghi…opqrst");
    assert.equal(labels[2], "Look through every…");
    assert.equal(await page.$$eval("path.link.tree.waiting", (els) => els.length), 1);
    assert.equal(await page.$$eval("path.link.wait", (els) => els.length), 1);
    await close(page);
  });

  test("without reduced motion a new tree glides into place over several frames", async () => {
    // Every place a node is drawn at, from the page's start.
    const setup = `window.places = [];
      new MutationObserver((changes) => {
        for (const c of changes) if (c.target.classList?.contains("gnode")) window.places.push(c.target.dataset.id);
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ["transform"] });`;
    const page = await h.open(fanWorld(4), { query: "?view=graph", reduced: false, setup });
    await page.waitForSelector("g.gnode");
    await page.waitForFunction(() => !document.querySelector(".graph-host.moving"), { timeout: 60e3 });
    const places = await page.evaluate((id) => window.places.filter((p) => p === id).length, `${ROOT}/a1`);
    assert.ok(places >= 6, `drawn at ${places} places`);
    await close(page);
  });

  test("a new agent grows in; selecting one moves nothing; the reader's zoom stops refits until Fit", async () => {
    const page = await graphPage(fanWorld(3));
    const before = await drawnNodes(page);
    await page.click(`g.gnode[data-id="${ROOT}/a1"] .shape`);
    await settle(page);
    assert.deepEqual((await drawnNodes(page)).map((n) => [n.x, n.y]), before.map((n) => [n.x, n.y]));
    assert.ok(await page.$eval(`g.gnode[data-id="${ROOT}/a1"]`, (e) => e.classList.contains("selected")));
    const viewport = () => page.$eval("g.viewport", (e) => e.getAttribute("transform"));
    const box = await page.$eval("svg.graph", (e) => { const b = e.getBoundingClientRect(); return { x: b.left + 40, y: b.top + 40 }; });
    await page.mouse.move(box.x, box.y);
    await page.mouse.wheel({ deltaY: 120 });
    await settle(page);
    const zoomed = await viewport();
    await page.evaluate((root) => {
      const t = window.fake.world.trees[root];
      t.nodes[`${root}/a9`] = { ...t.nodes[`${root}/a0`], id: `${root}/a9`, title: "newcomer" };
      t.nodes[root].children.push(`${root}/a9`);
      window.fake.change();
    }, ROOT);
    await page.waitForSelector(`g.gnode[data-id="${ROOT}/a9"]`);
    await settle(page);
    assert.equal(await viewport(), zoomed, "the reader's view stays");
    await page.click(".graph-tools .fit");
    await settle(page);
    assert.notEqual(await viewport(), zoomed);
    await close(page);
  });

  test("Fit fits the tree to the graph as it is now, under a heading of several lines", async () => {
    const long = "a session whose name goes on long enough to wrap the heading over several lines, ".repeat(3);
    const page = await graphPage(fanWorld(6, 1, { rootOver: { title: long } }));
    assert.ok(await page.$eval("#view .session-name", (e) => e.getBoundingClientRect().height > 60), "the heading wraps");
    // The tree's box on screen, shapes and names, against the graph's.
    const fitted = () => page.evaluate(() => {
      const g = document.querySelector("svg.graph").getBoundingClientRect();
      const parts = [...document.querySelectorAll("g.gnode .shape, g.gnode .label")].map((e) => e.getBoundingClientRect());
      const top = Math.min(...parts.map((b) => b.top));
      const bottom = Math.max(...parts.map((b) => b.bottom));
      return { off: (top + bottom) / 2 - (g.top + g.bottom) / 2, top: top - g.top, bottom: g.bottom - bottom };
    });
    // Drawn, drawn anew after the cards (at the style sheet's height, before
    // the page sizes the graph), and fitted again.
    for (const when of ["drawn", "drawn again", "after Fit"]) {
      if (when === "drawn again") {
        await page.click('.view-switch button[data-id="cards"]');
        await page.waitForSelector(".cards");
        await page.click('.view-switch button[data-id="graph"]');
        await page.waitForSelector("g.gnode");
        await settle(page);
      }
      if (when === "after Fit") {
        await page.click(".graph-tools .fit");
        await settle(page);
      }
      const { off, top, bottom } = await fitted();
      assert.ok(Math.abs(off) <= 8 && top >= 20 && bottom >= 20, `${when}: ${JSON.stringify({ off, top, bottom })}`);
    }
    await close(page);
  });
});

describe("a Claude Code session of many subagents", () => {
  // Every subagent hangs from the session: one flat fan, drawn with motion,
  // the graph beside the list and the details at 1280 × 800, alone on the
  // session's page at 390 × 844. How long it takes is the benchmark's
  // (bench/view/graph.mjs): here, what the reader sees once the forces stop.
  async function fanGraph(w, size = { width: 1280, height: 800 }) {
    const page = await h.open(w, { query: "?view=graph", ...size, hash: size.width < 700 ? w.roots[0] : null });
    await page.waitForSelector("g.gnode", { timeout: 120e3 });
    await stilled(page);
    return page;
  }
  const stilled = (page) => page.waitForFunction(() => !document.querySelector(".graph-host.moving"), { timeout: 300e3, polling: 100 });

  // How it is fitted: the agents' size, the nodes' span of the graph, and
  // the lowest of what is drawn (shapes, and names where they show) against
  // the top of the graph's foot, the legend and its buttons.
  const fitOf = (page) => page.evaluate(() => {
    const svg = document.querySelector("svg.graph").getBoundingClientRect();
    const boxes = [...document.querySelectorAll("g.gnode:not(.leaving) .shape")].map((e) => e.getBoundingClientRect());
    const names = [...document.querySelectorAll("g.gnode:not(.leaving) .label")].filter((e) => e.getClientRects().length)
      .map((e) => e.getBoundingClientRect());
    const agents = [...document.querySelectorAll("g.gnode.k-agent .shape")].map((e) => e.getBoundingClientRect().width).sort((a, b) => a - b);
    const span = (lo, hi) => Math.max(...boxes.map((b) => b[hi])) - Math.min(...boxes.map((b) => b[lo]));
    return { nodes: boxes.length, smallest: agents[0], across: span("left", "right") / svg.width, down: span("top", "bottom") / svg.height,
      lowest: Math.max(...boxes.concat(names).map((b) => b.bottom)), foot: document.querySelector(".graph-foot").getBoundingClientRect().top };
  });

  // The agents' centres on screen in the order they started (their ids sort
  // so), and the rows they make: centres within a pixel of each other's
  // height, each row left to right.
  const agentsOf = (page) => page.$$eval("g.gnode.k-agent:not(.leaving) .shape", (els) => els.map((e) => {
    const b = e.getBoundingClientRect();
    return { id: e.closest("g.gnode").dataset.id, x: (b.left + b.right) / 2, y: (b.top + b.bottom) / 2 };
  }).sort((a, b) => (a.id < b.id ? -1 : 1)));
  const gridRows = (agents) => rows(agents, 1).map((row) => [...row].sort((a, b) => a.x - b.x));

  // The rows' cells stand in columns: every row's x are the top row's, or
  // the first of them in the last, to within a pixel. Gives the columns' x.
  function assertColumns(agents, where) {
    const found = gridRows(agents);
    const xs = found[0].map((a) => a.x);
    assert.ok(found.length >= 5 && xs.length >= 3, `${where}: ${found.length} rows of ${xs.length}`);
    found.forEach((row, r) => {
      assert.ok(row.length <= xs.length && (row.length === xs.length || r === found.length - 1), `${where}: row ${r} has ${row.length} cells`);
      row.forEach((a, c) => assert.ok(Math.abs(a.x - xs[c]) <= 1, `${where}: row ${r}'s cell ${c} at x ${a.x.toFixed(1)}, its column at ${xs[c].toFixed(1)}`));
    });
    return xs;
  }

  // An agent is 20 across: at least 6 px beside the list, 4 px on a phone.
  for (const { least, ...size } of [{ width: 1280, height: 800, least: 6 }, { width: 390, height: 844, least: 4 }]) {
    test(`200 agents at ${size.width} × ${size.height}: a grid of straight columns in the order they started; those who come take the next cells`, async () => {
      const w = flatFan({ agents: 200 });
      const page = await fanGraph(w, size);
      let fit = await fitOf(page);
      assert.equal(fit.nodes, 201);
      assert.ok(fit.smallest >= least, `agents ${fit.smallest.toFixed(2)} px across`);
      assert.ok(fit.across >= 0.5 && fit.down >= 0.4, `the nodes span ${fit.across.toFixed(2)} of the width, ${fit.down.toFixed(2)} of the height`);
      assert.ok(fit.lowest <= fit.foot, `drawn down to ${fit.lowest.toFixed(1)}, the legend from ${fit.foot.toFixed(1)}`);
      assertApart(await drawnNodes(page));
      const before = await agentsOf(page);
      const xs = assertColumns(before, "drawn");
      assert.deepEqual(gridRows(before).flat().map((a) => a.id), before.map((a) => a.id), "row by row in the order they started");

      // 24 more start while it is shown.
      await page.evaluate(addAgents, laterAgents(w, 24));
      await page.waitForFunction(() => document.querySelectorAll("g.gnode.k-agent:not(.leaving)").length === 224);
      await stilled(page);
      const after = await agentsOf(page);
      const columns = assertColumns(after, "with the new ones");
      assert.equal(columns.length, xs.length, "as many columns");
      assert.deepEqual(gridRows(after).flat().map((a) => a.id), after.map((a) => a.id), "the new ones in the next cells, in order");
      const column = (a) => columns.findIndex((x) => Math.abs(a.x - x) <= 1);
      assert.equal(new Set(after.slice(200).map(column)).size, Math.min(24, columns.length), "the new ones in every column");
      // The others keep their cells, only zoomed out a little to make room:
      // each one's place, either way, is one scale and shift of where it was.
      const at = new Map(after.map((a) => [a.id, a]));
      for (const axis of ["x", "y"]) {
        const from = before.map((a) => a[axis]);
        const to = before.map((a) => at.get(a.id)[axis]);
        const lo = from.indexOf(Math.min(...from));
        const hi = from.indexOf(Math.max(...from));
        const scale = (to[hi] - to[lo]) / (from[hi] - from[lo]);
        assert.ok(scale >= 0.8 && scale <= 1.01, `${axis} zoomed by ${scale.toFixed(3)}`);
        from.forEach((v, i) => assert.ok(Math.abs(to[lo] + (v - from[lo]) * scale - to[i]) <= 1.5,
          `${before[i].id} moved ${(to[i] - v).toFixed(1)} px in ${axis}, off the zoom by ${(to[lo] + (v - from[lo]) * scale - to[i]).toFixed(1)}`));
      }
      fit = await fitOf(page);
      assert.ok(fit.lowest <= fit.foot, `drawn down to ${fit.lowest.toFixed(1)}, the legend from ${fit.foot.toFixed(1)}`);
      await close(page);
    });
  }

  test("2,000 agents: straight columns clear of the legend, agents 2 px across or more; frames come, a click is drawn", async () => {
    const page = await fanGraph(flatFan({ agents: 2000 }));
    const fit = await fitOf(page);
    assert.equal(fit.nodes, 2001);
    assert.ok(fit.smallest >= 2, `agents ${fit.smallest.toFixed(2)} px across`);
    assert.ok(fit.across >= 0.5 && fit.down >= 0.4, `the nodes span ${fit.across.toFixed(2)} of the width, ${fit.down.toFixed(2)} of the height`);
    assert.ok(fit.lowest <= fit.foot, `drawn down to ${fit.lowest.toFixed(1)}, the legend from ${fit.foot.toFixed(1)}`);
    const agents = await agentsOf(page);
    assertColumns(agents, "drawn");
    assert.deepEqual(gridRows(agents).flat().map((a) => a.id), agents.map((a) => a.id), "row by row in the order they started");
    // Left alone, frames keep coming.
    const frames = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const watch = () => { if (++n < 40) requestAnimationFrame(watch); else resolve(n); };
      requestAnimationFrame(watch);
    }));
    assert.equal(frames, 40);
    // A click on the list folds its folder, and the frame showing it is drawn.
    for (const open of ["false", "true"]) {
      await timeClick(page, ".folder-head");
      await page.waitForSelector(`.folder-head[aria-expanded="${open}"]`);
    }
    await close(page);
  });
});

describe("drawing only what changed", () => {
  test("folding a folder of the list leaves the graph, its host's size and classes as they are", async () => {
    const w = fanWorld(6, 2, { others: [summary("claude-code:elsewhere", { cwd: "/home/me/other" })] });
    const page = await graphPage(w, { width: 1280, height: 800 });
    const host = () => page.$eval(".graph-host", (e) => ({ classes: e.className, height: e.style.height }));
    const before = await host();
    assert.ok(before.height, "the page gave the graph its height");
    await page.evaluate(() => {
      window.touched = [];
      const note = (list) => { for (const m of list) window.touched.push(`${m.target.getAttribute("class") || m.target.nodeName} ${m.attributeName || m.type}`); };
      new MutationObserver(note).observe(document.querySelector("svg.graph"), { subtree: true, attributes: true, childList: true });
      new MutationObserver(note).observe(document.querySelector(".graph-host"), { attributes: true });
    });
    await page.click('.folder-head[data-id="/home/me/other"]');
    await page.waitForSelector('.folder-head[data-id="/home/me/other"][aria-expanded="false"]');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await page.evaluate(() => window.touched), []);
    assert.deepEqual(await host(), before);
    await close(page);
  });
});

describe("pulsing halos", () => {
  // 600 agents, a quarter each working and needing you: drawn at once under
  // reduced motion, then with motion allowed.
  test("a big tree's halos pulse in a few shared layers, frames coming; reduced motion stills them", async () => {
    const page = await h.open(bigWorld({ sessions: 1, agents: 600, stopsEach: 5 }), { query: "?view=graph", reduced: true });
    await page.waitForSelector("g.gnode");
    await settle(page);
    await page.emulateMediaFeatures([{ name: "prefers-reduced-motion", value: "no-preference" }]);
    // Where the graph's agents are, and whether each one's halo steps show in
    // the layers of its kind: a ring through the point right of its centre at
    // each step's size.
    const halos = () => page.evaluate(() => {
      const place = (id) => {
        const el = document.querySelector(`g.gnode[data-id="${id}"]`);
        const [, x, y] = el.getAttribute("transform").match(/translate\(([^,]+),([^)]+)\)/).map(Number);
        return { x, y, r: Number(el.querySelector(".halo").getAttribute("r")), own: getComputedStyle(el.querySelector(".halo")).stroke };
      };
      const ringed = (kind, p) => [...document.querySelectorAll(`svg.halos.${kind} path`)].map((path) => {
        const scale = Number(path.getAttribute("stroke-width")) / 4;
        return path.isPointInStroke(new DOMPoint(p.x + p.r * scale, p.y));
      });
      const working = place("claude-code:s0/a4");
      const needing = place("claude-code:s0/a3");
      const idle = place("claude-code:s0/a2");
      return {
        working: ringed("working", working), needing: ringed("input", needing), idle: [...ringed("working", idle), ...ringed("input", idle)],
        own: [working.own, needing.own],
        animations: document.getAnimations().filter((a) => a.playState === "running" && a.effect.getTiming().iterations === Infinity)
          .map((a) => [a.effect.target.getAttribute("class"), a.effect.getTiming().duration]),
      };
    });
    const moving = await halos();
    assert.deepEqual(moving.working, [true, true, true, true, true]);
    assert.deepEqual(moving.needing, [true, true, true, true, true]);
    assert.ok(moving.idle.every((x) => !x), "an idle agent has no halo");
    assert.deepEqual(moving.own, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"], "the nodes' own halos give way to the layers");
    // Ten animations whatever the number of pulsing nodes: five steps a kind,
    // every 1.8 s for working, every 1 s for needing you.
    const byKind = (list, kind) => list.filter(([c]) => c === `halos ${kind}`).map(([, d]) => d);
    assert.deepEqual(byKind(moving.animations, "working"), [1800, 1800, 1800, 1800, 1800]);
    assert.deepEqual(byKind(moving.animations, "input"), [1000, 1000, 1000, 1000, 1000]);
    assert.equal(moving.animations.filter(([c]) => c === "halo").length, 0, "no node's halo is animated");
    // Left alone, frames keep coming (how often is the benchmark's).
    const frames = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const watch = () => { if (++n < 60) requestAnimationFrame(watch); else resolve(n); };
      requestAnimationFrame(watch);
    }));
    assert.equal(frames, 60);
    // Reduced motion: no layer shows, the nodes' halos stand still.
    await page.emulateMediaFeatures([{ name: "prefers-reduced-motion", value: "reduce" }]);
    const still = await halos();
    assert.deepEqual(still.animations, []);
    assert.equal(await page.$$eval("svg.halos", (els) => els.filter((e) => getComputedStyle(e).display !== "none").length), 0);
    assert.ok(still.own.every((c) => c !== "rgba(0, 0, 0, 0)"), "still rings");
    assert.notEqual(still.own[0], still.own[1]);
    await close(page);
  });
});

describe("the legend", () => {
  test("on a wide window each entry shows its glyph and its name on one line; on a phone the button's shapes keep their sizes", async () => {
    let page = await graphPage(fanWorld(2), { width: 1280 });
    const entries = await page.$$eval(".graph-legend li", (items) => items.map((li) => {
      const glyph = li.querySelector("svg").getBoundingClientRect();
      const words = document.createRange();
      words.selectNodeContents(li.lastChild);
      return [li.textContent, Math.round(glyph.width), Math.round(glyph.height), words.getClientRects().length];
    }));
    assert.deepEqual(entries, [["Session", 14, 14, 1], ["Agent", 14, 14, 1], ["Command", 14, 14, 1], ["Tasks done", 14, 14, 1],
      ["Waiting on", 14, 14, 1]]);
    await close(page);
    page = await h.open(fanWorld(2), { width: 390, height: 844, query: "?view=graph", reduced: true });
    await page.click(`button.session[data-id="${ROOT}"]`);
    await page.waitForSelector("g.gnode");
    // The session's square: 6 of the icon's 24 units, drawn 20 px wide.
    const square = await page.$eval(".legend-show .legend-icon .session", (e) => { const b = e.getBoundingClientRect(); return [b.width, b.height]; });
    assert.deepEqual(square.map(Math.round), [5, 5]);
    await close(page);
  });
});

describe("the counter of sessions that need you", () => {
  test("in the graph it goes to the session, chooses its node that needs you and centres the view on it, each step", async () => {
    const needs = (id) => ({ id, kind: "session", provider: "claude-code", state: "input_required", stale: false, attention: "Approve Bash" });
    const session = (id) => tree([node(id, { children: [`${id}/a`, `${id}/b`, `${id}/c`] }), node(`${id}/a`), node(`${id}/b`),
      node(`${id}/c`, { state: "input_required", attention: "Approve Edit" })]);
    const w = world([
      summary("claude-code:n1", { cwd: "/p/one", needs_you: needs("claude-code:n1") }),
      summary("claude-code:n2", { cwd: "/p/two", needs_you: needs("claude-code:n2") }),
    ], { "claude-code:n1": session("claude-code:n1"), "claude-code:n2": session("claude-code:n2") });
    const page = await graphPage(w);
    // The chosen node's id, and how far its centre is from the graph's.
    const shown = () => page.evaluate(() => {
      const svg = document.querySelector("svg.graph").getBoundingClientRect();
      const el = document.querySelector("g.gnode.selected");
      const b = el.querySelector(".shape").getBoundingClientRect();
      return { id: el.dataset.id, off: Math.hypot(b.left + b.width / 2 - svg.left - svg.width / 2, b.top + b.height / 2 - svg.top - svg.height / 2) };
    });
    const seen = [];
    for (const button of ["next", "next", "prev"]) {
      await page.click(`#attention .attention-${button}`);
      await page.waitForFunction((before) => {
        const el = document.querySelector('g.gnode.selected[data-id$="/c"]');
        return el && el.dataset.id !== before;
      }, {}, seen.at(-1) ?? "");
      await settle(page);
      await settle(page);
      const at = await shown();
      assert.ok(at.off <= 4, `${at.id} is ${at.off.toFixed(1)} px off the centre`);
      seen.push(at.id);
    }
    assert.notEqual(seen[0], seen[1]);
    assert.equal(seen[2], seen[0]);
    await close(page);
  });
});

describe("the tasks pill", () => {
  test("its check mark stands out from the pill in either scheme", async () => {
    const w = fanWorld(1);
    Object.assign(w.trees[ROOT].nodes[`${ROOT}/a0`], { tasks: [{ id: "1", text: "one", status: "completed" }], open_tasks: 0 });
    for (const scheme of ["light", "dark"]) {
      const page = await graphPage(w, { scheme });
      // The WCAG contrast of the mark's colour against the pill's.
      const contrast = await page.$eval(`g.gnode[data-id="${ROOT}/a0"] .tasks-pill`, (pill) => {
        const lum = (css) => {
          // rgb() in 0-255, or color(srgb …) in 0-1.
          const unit = css.startsWith("color(") ? 1 : 255;
          const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
            const c = Number(v) / unit;
            return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
          });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const mark = lum(getComputedStyle(pill.querySelector(".check")).stroke);
        const ground = lum(getComputedStyle(pill.querySelector("path")).fill);
        return (Math.max(mark, ground) + 0.05) / (Math.min(mark, ground) + 0.05);
      });
      assert.ok(contrast >= 4.5, `${scheme}: contrast ${contrast.toFixed(2)}`);
      await close(page);
    }
  });
});

describe("dragging a node", () => {
  test("pins it where it is let go, the rest settle around it, and the nodes take clicks again", async () => {
    const page = await graphPage(fanWorld(3));
    const centre = (id) => page.$eval(`g.gnode[data-id="${id}"] .shape`, (e) => {
      const b = e.getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
    });
    const from = await centre(`${ROOT}/a0`);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + 8 * i, from.y + 5 * i);
    assert.ok(await page.$eval(".graph-host", (e) => e.classList.contains("dragging")));
    await page.mouse.up();
    await page.waitForFunction(() => !document.querySelector(".graph-host.moving"), { timeout: 60e3 });
    const to = await centre(`${ROOT}/a0`);
    assert.ok(Math.abs(to.x - (from.x + 80)) < 2 && Math.abs(to.y - (from.y + 50)) < 2, JSON.stringify({ from, to }));
    assert.equal(await page.$$eval(".graph-host.dragging, g.gnode.dragged", (els) => els.length), 0);
    assertApart(await drawnNodes(page));
    await page.click(`g.gnode[data-id="${ROOT}/a2"] .shape`);
    await settle(page);
    assert.ok(await page.$eval(`g.gnode[data-id="${ROOT}/a2"]`, (e) => e.classList.contains("selected")));
    await close(page);
  });
});

describe("the other sessions", () => {
  const others = (n, over = () => ({})) => Array.from({ length: n }, (_, i) =>
    summary(`codex:other${String(i).padStart(2, "0")}`, { title: `other session number ${i} with a long name`, ...over(i) }));

  test("the wheel zooms out to them and back in over the tree; zooming in over another keeps them", async () => {
    const page = await graphPage(fanWorld(3, 0, { others: others(12) }), { width: 1280, height: 800 });
    assert.equal(await page.$eval(".graph-host", (e) => e.classList.contains("overview")), false);
    const svg = await page.$eval("svg.graph", (e) => { const b = e.getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + b.height / 2, w: b.width, h: b.height, left: b.left, top: b.top }; });
    const scale = () => page.$eval("g.viewport", (e) => Number((e.getAttribute("transform").match(/scale\(([\d.e-]+)\)/) || [0, 1])[1]));
    await page.mouse.move(svg.x, svg.y);
    for (let i = 0; i < 20 && (await scale()) > 0.36; i++) await page.mouse.wheel({ deltaY: 100 });
    await page.waitForFunction(() => document.querySelectorAll("g.onode").length === 12);
    assert.ok(await page.$eval(".graph-host", (e) => e.classList.contains("overview")));
    // None of them covers the tree, and long names end in "…".
    const clash = await page.evaluate(() => {
      const shapes = [...document.querySelectorAll("g.gnode .shape")].map((s) => s.getBoundingClientRect());
      return [...document.querySelectorAll("g.onode .hit")].some((hit) => {
        const b = hit.getBoundingClientRect();
        return shapes.some((s) => s.left < b.right && b.left < s.right && s.top < b.bottom && b.top < s.bottom);
      });
    });
    assert.equal(clash, false);
    assert.ok((await texts(page, "g.onode .oname")).every((t) => t.endsWith("…")));
    // Zooming in over another session to read it keeps them.
    const other = await page.$eval("g.onode .hit", (e) => { const b = e.getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + b.height / 2 }; });
    await page.mouse.move(other.x, other.y);
    for (let i = 0; i < 4; i++) await page.mouse.wheel({ deltaY: -100 });
    await settle(page);
    assert.ok((await scale()) >= 0.5);
    assert.ok(await page.$eval(".graph-host", (e) => e.classList.contains("overview")));
    // Zooming in over the tree hides them.
    await page.click(".graph-tools .fit");
    await settle(page);
    assert.equal(await page.$eval(".graph-host", (e) => e.classList.contains("overview")), false);
    await page.mouse.move(svg.x, svg.y);
    for (let i = 0; i < 20 && (await scale()) > 0.36; i++) await page.mouse.wheel({ deltaY: 100 });
    await page.waitForFunction(() => document.querySelector(".graph-host").classList.contains("overview"));
    const tree = await page.evaluate(() => {
      const b = [...document.querySelectorAll("g.gnode .shape")].map((s) => s.getBoundingClientRect());
      return { x: (Math.min(...b.map((r) => r.left)) + Math.max(...b.map((r) => r.right))) / 2, y: (Math.min(...b.map((r) => r.top)) + Math.max(...b.map((r) => r.bottom))) / 2 };
    });
    await page.mouse.move(tree.x, tree.y);
    for (let i = 0; i < 20 && (await scale()) < 0.5; i++) await page.mouse.wheel({ deltaY: -100 });
    await page.waitForFunction(() => !document.querySelector(".graph-host").classList.contains("overview"));
    await page.waitForFunction(() => document.querySelectorAll("g.onode").length === 0);
    await close(page);
  });

  test("zooming on past where they show leaves every one in view fully shown once the zoom stops", async () => {
    const page = await graphPage(fanWorld(3, 0, { others: others(12) }), { reduced: false });
    const svg = await page.$eval("svg.graph", (e) => { const b = e.getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + b.height / 2 }; });
    const scale = () => page.$eval("g.viewport", (e) => Number((e.getAttribute("transform").match(/scale\(([\d.e-]+)\)/) || [0, 1])[1]));
    await page.mouse.move(svg.x, svg.y);
    for (let i = 0; i < 20 && (await scale()) > 0.36; i++) await page.mouse.wheel({ deltaY: 100 });
    // On out, a notch at a time, while they come in.
    for (let i = 0; i < 4; i++) {
      await page.mouse.wheel({ deltaY: 60 });
      await new Promise((r) => setTimeout(r, 80));
    }
    await page.waitForFunction(() => document.querySelectorAll("g.onode").length === 12);
    // Once their moves and fades have ended (D3 keeps an element's
    // transitions on it until then).
    await page.waitForFunction(() => ![...document.querySelectorAll("g.onode, g.onode *")].some((e) => e.__transition), { timeout: 60e3 });
    await settle(page);
    const shown = await page.evaluate(() => {
      const g = document.querySelector("svg.graph").getBoundingClientRect();
      return [...document.querySelectorAll("g.onode")].filter((e) => {
        const b = e.querySelector(".shape").getBoundingClientRect();
        return b.right > g.left && b.left < g.right && b.bottom > g.top && b.top < g.bottom;
      }).map((e) => Number(getComputedStyle(e).opacity));
    });
    assert.ok(shown.length >= 8, `${shown.length} of them in view`);
    assert.deepEqual(shown.filter((o) => o < 1), [], "each in view is fully shown");
    await close(page);
  });

  test("their names and states fit their cells: apart, inside the graph, cut with an ellipsis", async () => {
    const names = (n) => others(n, (i) => ({ title: `${"Wide Mighty Names ".repeat(1 + (i % 3))}${i}`, state: i % 2 ? "working" : "idle" }));
    for (const [size, n] of [[{ width: 1280, height: 800 }, 14], [{ width: 390, height: 844 }, 8]]) {
      const page = await graphPage(fanWorld(2, 0, { others: names(n) }), { ...size, hash: ROOT });
      await page.click(".all-sessions");
      await page.waitForFunction((count) => [...document.querySelectorAll("g.onode")].filter((e) => e.getAttribute("opacity") === "1").length === count, {}, n);
      await settle(page);
      const drawn = await page.evaluate(() => {
        const svg = document.querySelector("svg.graph").getBoundingClientRect();
        return { svg: { left: svg.left, right: svg.right }, texts: [...document.querySelectorAll("g.onode .oname, g.onode .ostatus")].map((t) => {
          const b = t.getBoundingClientRect();
          const cell = t.parentNode.querySelector(".hit").getBoundingClientRect();
          return { id: t.textContent, box: { left: b.left, right: b.right, top: b.top, bottom: b.bottom }, cell: { left: cell.left, right: cell.right } };
        }) };
      });
      const where = `${size.width} px`;
      assert.equal(drawn.texts.length, 2 * n, where);
      for (const t of drawn.texts) {
        assert.ok(t.box.left >= t.cell.left - 4 && t.box.right <= t.cell.right + 4, `${where}: "${t.id}" runs out of its cell ${JSON.stringify(t)}`);
        assert.ok(t.box.left >= drawn.svg.left && t.box.right <= drawn.svg.right, `${where}: "${t.id}" is cut by the graph's edge`);
      }
      assertApart(drawn.texts);
      assert.ok(drawn.texts.some((t) => t.id.includes("…")), where);
      await close(page);
    }
  });

  test("the All button: hidden alone, orange when another needs you; choosing one switches to it", async () => {
    const alone = await graphPage(fanWorld(2));
    assert.ok(await alone.$eval(".all-sessions", (e) => e.hidden));
    await close(alone);
    const needing = others(3, (i) => (i === 1 ? { needs_you: { id: "codex:other01", kind: "session", provider: "codex", state: "input_required", attention: "Approve" } } : {}));
    const w = fanWorld(2, 0, { others: needing });
    w.trees["codex:other02"] = tree([node("codex:other02", { title: "other session number 2 with a long name", children: ["codex:other02/c"] }),
      node("codex:other02/c", { parent: "codex:other02", title: "child" })]);
    const page = await graphPage(w);
    const all = await page.$eval(".all-sessions", (e) => ({ hidden: e.hidden, orange: e.classList.contains("needs-you"), title: e.title }));
    assert.deepEqual(all, { hidden: false, orange: true, title: "All sessions: another needs you" });
    await page.click(".all-sessions");
    await page.waitForFunction(() => document.querySelectorAll("g.onode").length === 3);
    assert.ok(await page.$eval('g.onode[data-id="codex:other01"]', (e) => e.classList.contains("needs-you")));
    assert.equal(await page.$eval('g.onode[data-id="codex:other01"]', (e) => e.getAttribute("aria-label")),
      "other session number 1 with a long name: Needs you: Approve. Show it.");
    // Enter on one goes to it, at once under reduced motion: its node is in
    // its place in every frame it is drawn.
    await page.evaluate(() => {
      window.places = [];
      const look = () => {
        const el = document.querySelector('g.gnode[data-id="codex:other02"]');
        if (el) window.places.push(el.getAttribute("transform"));
        if (window.places.length < 30) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.$eval('g.onode[data-id="codex:other02"]', (e) => e.focus());
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => location.hash === "#" + encodeURIComponent("codex:other02"));
    await settle(page);
    assert.equal(await text(page, "#view h1.session-name"), "other session number 2 with a long name");
    assert.equal(await page.$(".graph-ghost"), null, "nothing is left over the page");
    await page.waitForFunction(() => window.places.length >= 30);
    assert.equal(new Set(await page.evaluate(() => window.places)).size, 1, "no glide");
    await close(page);
  });

  test("a session chosen among them grows out of where it was, a generation at a time", async () => {
    const OTHER = "codex:other01";
    const w = fanWorld(2, 0, { others: others(3) });
    w.trees[OTHER] = tree([node(OTHER, { title: "other", children: [`${OTHER}/c`] }),
      node(`${OTHER}/c`, { parent: OTHER, title: "child", children: [`${OTHER}/c/g`] }),
      node(`${OTHER}/c/g`, { parent: `${OTHER}/c`, title: "grandchild" })]);
    const page = await graphPage(w, { reduced: false });
    await page.click(".all-sessions");
    await page.waitForFunction((id) => {
      const el = document.querySelector(`g.onode[data-id="${id}"]`);
      return el && el.getAttribute("opacity") === "1";
    }, {}, OTHER);
    // Every frame from the click on: each of the session's nodes' scale and
    // place, and whether the copy over the page is there.
    await page.evaluate((ids) => {
      window.frames = [];
      const look = () => {
        const at = ids.map((id) => {
          const el = document.querySelector(`g.gnode[data-id="${CSS.escape(id)}"]`);
          if (!el) return null;
          const grow = el.querySelector(".grow").getAttribute("transform") || "";
          return { scale: Number((grow.match(/scale\(([^)]+)\)/) || [0, 1])[1]), place: el.getAttribute("transform") };
        });
        window.frames.push({ t: performance.now(), at, ghost: !!document.querySelector(".graph-ghost") });
        if (window.frames.length < 2000) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }, [OTHER, `${OTHER}/c`, `${OTHER}/c/g`]);
    await page.click(`g.onode[data-id="${OTHER}"] .hit`);
    await page.waitForFunction(() => {
      const f = window.frames.at(-1);
      return f.at.every((n) => n && n.scale === 1) && !f.ghost && window.frames.some((x) => x.at[0]);
    }, { timeout: 60e3 });
    const frames = await page.evaluate(() => window.frames);
    assert.ok(frames.some((f) => f.ghost), "a copy of the chosen one stays over the page meanwhile");
    const drawn = frames.filter((f) => f.at.every(Boolean));
    assert.ok(drawn.length > 2);
    for (const { at: [root, child, grand] } of drawn) {
      assert.ok(root.scale >= child.scale && child.scale >= grand.scale, JSON.stringify([root, child, grand]));
      if (child.scale > 0.0101 && child.scale < 1) assert.ok(grand.scale < child.scale, "the grandchild starts after the child");
    }
    assert.ok(drawn.some(({ at: [root, child] }) => root.scale !== 1 && child.scale === 0.01), "the root moves first, alone");
    assert.ok(drawn.some(({ at: [, child] }) => child.scale > 0.01 && child.scale < 1), "the child grows out");
    // Then it rests.
    const places = await page.$$eval("g.gnode", (els) => els.map((e) => e.getAttribute("transform")));
    await settle(page);
    assert.deepEqual(await page.$$eval("g.gnode", (els) => els.map((e) => e.getAttribute("transform"))), places);
    await close(page);
  });

  test("?zoom=out shows them at once under reduced motion", async () => {
    const page = await graphPage(fanWorld(2, 0, { others: others(2) }), { query: "?view=graph&zoom=out" });
    await page.waitForFunction(() => document.querySelectorAll("g.onode").length === 2);
    await close(page);
  });
});

describe("details", () => {
  const detailed = () => {
    const w = fanWorld(2);
    const a0 = w.trees[ROOT].nodes[`${ROOT}/a0`];
    Object.assign(a0, {
      purpose: "Find the bug", headline: "Reading parser.cpp",
      tasks: [{ status: "completed", text: "one" }, { status: "in_progress", text: "two", active_text: "Doing two" }, { status: "pending", text: "three" }],
      open_tasks: 2,
    });
    return w;
  };

  test("at 1,280 px a node's details go to the pane, the tasks pill to its Tasks", async () => {
    const page = await graphPage(detailed(), { width: 1280 });
    await page.click(`g.gnode[data-id="${ROOT}/a0"] .shape`);
    await settle(page);
    assert.equal(await page.$("#node-modal[open]"), null);
    const heading = await text(page, "#detail h2");
    assert.ok(heading.startsWith("Explore helper 0"), heading);
    assert.equal(await text(page, "#detail .lead"), "Find the bug");
    assert.deepEqual(await texts(page, "#detail h3"), ["Tasks · 1/3 done", "Details"]);
    assert.deepEqual(await texts(page, "#detail ul.tasks li"), ["✓one", "▸Doing two", "○three"]);
    const rows = await texts(page, "#detail dt");
    assert.deepEqual(rows, ["Kind", "Provider", "Parent", "Last event"]);
    // The parent is a link that selects it.
    await page.click("#detail dd button.link");
    await settle(page);
    assert.ok((await text(page, "#detail h2")).startsWith("Session · proj: the root"));
    assert.equal(await page.$$eval("#detail dt", (els) => els.map((e) => e.textContent).includes("Parent")), false);
    await close(page);
  });

  test("at 900 px a node opens the dialog, at its Tasks from the pill; another node named there shows in it", async () => {
    const page = await graphPage(detailed(), { width: 900 });
    await page.click(`g.gnode[data-id="${ROOT}/a0"] .tasks-pill path`);
    await page.waitForSelector("#node-modal[open]");
    assert.ok((await text(page, "#node-modal h2")).startsWith("Explore helper 0"));
    assert.ok(await page.$eval("#node-modal section.detail-section", (e) => e.classList.contains("spot")));
    await page.click("#node-modal dd button.link");
    await settle(page);
    assert.ok((await text(page, "#node-modal h2")).startsWith("Session · proj: the root"));
    await page.click("#node-modal .close");
    await settle(page);
    assert.equal(await page.$("#node-modal[open]"), null);
    // Cards open the dialog too between a phone's width and a wide one.
    await page.click('.view-switch button[data-id="cards"]');
    await settle(page);
    await page.click(`.cards .node[data-id="${ROOT}/a1"]`);
    await page.waitForSelector("#node-modal[open]");
    assert.ok((await text(page, "#node-modal h2")).startsWith("Explore helper 1"));
    await close(page);
  });

  test("the state dots and task marks stand apart from their text", async () => {
    const w = detailed();
    Object.assign(w.trees[ROOT].nodes[`${ROOT}/a0`], {
      blocked: { on: [`${ROOT}/a1`] },
      spawns: [{ kind: "agent", child: `${ROOT}/a1`, purpose: "Help", background: false }],
    });
    const page = await graphPage(w, { width: 1280 });
    await page.click(`g.gnode[data-id="${ROOT}/a0"] .shape`);
    await settle(page);
    // Each list item's mark and the text after it, as boxes on the screen.
    const gaps = await page.$$eval("#detail ul.waits li, #detail ul.spawns li, #detail ul.tasks li", (items) => items.map((li) => {
      const [mark, text] = li.children;
      return [li.closest("ul").className, text.getBoundingClientRect().left - mark.getBoundingClientRect().right];
    }));
    assert.deepEqual(gaps.map(([list]) => list), ["waits", "tasks", "tasks", "tasks", "spawns"]);
    for (const [list, gap] of gaps) assert.ok(gap >= 4, `a mark in ${list} is ${gap} px from its text`);
    await close(page);
  });

  test("a message's body keeps its lines and tabs, its summary is one line", async () => {
    const w = fanWorld(1);
    w.trees[ROOT].nodes[ROOT].messages = [{ direction: "sent", peer: `${ROOT}/a0`, summary: "two\nlines", body: "first\n\tsecond\u0007\u202eend", ts: new Date().toISOString() }];
    const page = await h.open(w, { width: 1280 });
    assert.equal(await text(page, "#detail .messages li > div:not(.body):not(.meta)"), "two lines");
    assert.equal(await page.$eval("#detail .messages .body", (e) => e.textContent), "first\n\tsecond end");
    assert.equal(await page.$eval("#detail .messages .body", (e) => e.innerText.split("\n").length), 2);
    // The summary, the body and the time on lines of their own, apart.
    const lines = await page.$$eval("#detail .messages li > div", (els) => els.map((e) => {
      const b = e.getBoundingClientRect();
      return [e.className, b.top, b.bottom];
    }));
    assert.deepEqual(lines.map(([c]) => c), ["", "body", "meta"]);
    for (let i = 1; i < lines.length; i++) assert.ok(lines[i][1] - lines[i - 1][2] >= 2, `${lines[i][0]} is ${lines[i][1] - lines[i - 1][2]} px under the line before`);
    await close(page);
  });

  test("a node that hadn't started at the step viewed says so", async () => {
    const w = fanWorld(1);
    const t = w.trees[ROOT];
    t.stops = [{ id: "e1", ts: new Date().toISOString(), node: ROOT, category: "lifecycle", label: "start" },
      { id: "e2", ts: new Date().toISOString(), node: `${ROOT}/a0`, category: "agent", label: "agent" }];
    t.past = { e1: { [ROOT]: { ...t.nodes[ROOT], children: [] } } };
    const page = await h.open(w, { width: 1280 });
    await page.click(`.cards .node[data-id="${ROOT}/a0"]`);
    await page.click("#prev");
    await page.waitForFunction(() => document.querySelector("#detail").textContent.includes("hadn’t started"));
    await close(page);
  });
});

describe("opening a session", () => {
  const openWorld = (offer, result) => ({ ...fanWorld(1), open: { [ROOT]: offer }, opens: { [ROOT]: result } });

  test("an open that succeeds says where it went", async () => {
    const page = await h.open(openWorld({ app: "Claude", desktop: true }, { ok: true }), { width: 1280 });
    assert.equal(await text(page, "#detail button.open"), "Open in Claude");
    assert.equal(await page.$eval("#detail button.open", (e) => e.title), "Show it in Claude, as it is.");
    await page.click("#detail button.open");
    await page.waitForSelector("#detail .opened");
    assert.equal(await text(page, "#detail .opened"), "Opened in Claude.");
    assert.deepEqual(await page.evaluate(() => window.fake.calls.filter((c) => c.open)), [{ open: ROOT }]);
    // The outcome survives the redraw of a new event.
    await page.evaluate(() => window.fake.change());
    await settle(page);
    assert.equal(await text(page, "#detail .opened"), "Opened in Claude.");
    await close(page);
  });

  test("an open that fails shows the command to run, and copies it", async () => {
    const page = await h.open(openWorld({ app: "Claude Code", copy: true }, { error: "No terminal to open it in", command: "cd /x && claude --resume 1" }), { width: 1280 });
    await page.browserContext().overridePermissions(h.server.url, ["clipboard-read", "clipboard-write", "clipboard-sanitized-write"]);
    assert.equal(await text(page, "#detail button.open"), "Open a copy in Claude Code");
    await page.click("#detail button.open");
    await page.waitForSelector("#detail .open-box .error");
    assert.equal(await text(page, "#detail .open-box .error"), "No terminal to open it in");
    assert.equal(await text(page, "#detail .run-it code"), "cd /x && claude --resume 1");
    await page.click('#detail .run-it button.copy');
    await page.waitForFunction(() => document.querySelector("#detail .run-it button.copy").textContent !== "Copy");
    assert.equal(await text(page, "#detail .run-it button.copy"), "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "cd /x && claude --resume 1");
    await close(page);
  });

  test("no offer or no opener: no button", async () => {
    const page = await h.open(fanWorld(1), { width: 1280 });
    assert.equal(await page.$("#detail button.open"), null);
    await close(page);
  });
});

describe("cloud alerts", () => {
  const report = (key, issues, over = {}) => ({
    key, cloud: "Codex cloud", at: new Date(Date.now() - 5 * 60e3).toISOString(), issues: Array.from({ length: issues }, (_, i) => `i${i}`),
    report: {
      version: "1.2.3", platform: "linux x86_64",
      findings: [
        { level: "error", what: "Hooks don't run", issue: "hooks", detail: "exit 127" },
        { level: "warn", what: "Old program", issue: "unknown-fix" },
        { level: "error", what: "Bad link", issue: "evil" },
        { level: "ok", what: "Data folder writable" },
        { level: "info", what: "Two sessions" },
      ],
      logs: {},
    },
    fixes: {
      hooks: { fix: "Run `kestrune install codex` again", link: "https://kestrune.dev/fix/hooks", title: "Hooks" },
      evil: { fix: "Click it", link: "javascript:alert(1)", title: "Evil" },
    },
    ...over,
  });

  test("no reports: no alerts", async () => {
    const page = await h.open({ ...fanWorld(1), reports: { reports: [] } });
    assert.ok(await page.$eval("#cloud-alerts", (e) => e.hidden));
    await close(page);
  });

  test("alerts count problems; the report shows fixes, only web links, no empty log sections", async () => {
    const page = await h.open({ ...fanWorld(1), reports: { reports: [report("k1", 1), report("k3", 3, { report: { ...report().report, logs: { "hooks.log": "line 1\nline 2" } } })] } });
    await page.waitForSelector("#cloud-alerts:not([hidden]) .cloud-alert");
    assert.deepEqual(await texts(page, ".cloud-alert .cloud-text > span"), [
      "1 problem, reported 5m ago. What’s wrong?", "3 problems, reported 5m ago. What’s wrong?"]);
    await page.click('.cloud-alert[data-id="k1"]');
    await page.waitForSelector("#cloud-modal[open]");
    assert.equal(await text(page, "#cloud-modal h2"), "Codex cloud isn’t working");
    assert.deepEqual(await texts(page, "#cloud-modal h3"), ["What’s wrong", "What’s in place"]);
    const findings = await page.$$eval("#cloud-modal section:first-of-type li", (els) => els.map((li) => ({
      fix: li.querySelector("b") ? li.querySelector("b").parentElement.textContent : null,
      code: [...li.querySelectorAll("code")].map((c) => c.textContent),
      links: [...li.querySelectorAll("a")].map((a) => [a.getAttribute("href"), a.target, a.rel]),
    })));
    assert.deepEqual(findings[0], { fix: "Fix: Run kestrune install codex again", code: ["kestrune install codex"],
      links: [["https://kestrune.dev/fix/hooks", "_blank", "noopener noreferrer"]] });
    assert.deepEqual(findings[1], { fix: null, code: [], links: [] }, "no fix for an unknown issue");
    assert.deepEqual(findings[2].links, [], "a javascript: link is never a link");
    assert.equal(await page.$$eval("#cloud-modal a", (els) => els.filter((a) => !/^https?:/.test(a.href)).length), 0);
    // The link in the page's accent, not the browser's blue.
    assert.equal(await page.$eval("#cloud-modal a", (a) => getComputedStyle(a).color),
      await page.$eval(".view-switch button.on", (b) => getComputedStyle(b).color));
    assert.deepEqual(await texts(page, "#cloud-modal section:nth-of-type(2) li"), ["✓ Data folder writable", "• Two sessions"]);
    await page.click("#cloud-modal .close");
    await page.click('.cloud-alert[data-id="k3"]');
    await page.waitForSelector("#cloud-modal[open]");
    assert.deepEqual(await texts(page, "#cloud-modal h3"), ["What’s wrong", "What’s in place", "The end of hooks.log"]);
    await close(page);
  });

  test("a finding's detail and a log keep their lines and tabs, and no other control character", async () => {
    const r = report("k1", 1);
    r.report.findings[0].detail = "exit 127\n\tat hook.sh:3\r\n\u001b[31mred";
    r.report.logs = { "hooks.log": "line 1\nline 2\u0000\u2066x" };
    const page = await h.open({ ...fanWorld(1), reports: { reports: [r] } });
    await page.waitForSelector(".cloud-alert");
    await page.click('.cloud-alert[data-id="k1"]');
    await page.waitForSelector("#cloud-modal[open]");
    assert.deepEqual(await page.$$eval("#cloud-modal pre", (els) => els.map((e) => e.textContent)),
      ["exit 127\n\tat hook.sh:3 \n [31mred", "line 1\nline 2 x"]);
    // Shown on lines of their own.
    assert.deepEqual(await page.$$eval("#cloud-modal pre", (els) => els.map((e) => e.innerText.split("\n").length)), [3, 2]);
    await close(page);
  });

  test("a refused dismissal keeps the dialog; an accepted one removes the alert", async () => {
    const page = await h.open({ ...fanWorld(1), reports: { reports: [report("k1", 1), report("k2", 2)] }, refuse: "403 not yours" });
    await page.waitForSelector(".cloud-alert");
    await page.click('.cloud-alert[data-id="k1"]');
    await page.click("#cloud-modal .dismiss");
    await page.waitForFunction(() => document.querySelector("#cloud-modal .status").textContent !== "");
    assert.equal(await text(page, "#cloud-modal .status"), "That didn’t work: 403 not yours");
    assert.ok(await page.$("#cloud-modal[open]"));
    await page.evaluate(() => { window.fake.world.refuse = null; });
    await page.click("#cloud-modal .mute");
    await page.waitForFunction(() => !document.querySelector("#cloud-modal").open);
    assert.deepEqual(await page.$$eval(".cloud-alert", (els) => els.map((e) => e.dataset.id)), ["k2"]);
    assert.deepEqual(await page.evaluate(() => window.fake.calls.filter((c) => c.change)),
      [{ change: "k1", action: "dismiss" }, { change: "k1", action: "mute" }]);
    await close(page);
  });
});

describe("phone", () => {
  const phone = { width: 390, height: 844 };
  // The name's move from the list to the heading takes a moment: a page
  // opened with `transitions` counts the view transitions under way.
  const transitions = `window.transitions = 0;
    const start = document.startViewTransition.bind(document);
    document.startViewTransition = (change) => {
      const t = start(change);
      window.transitions++;
      t.finished.finally(() => window.transitions--);
      return t;
    };`;
  const transitioned = async (page) => { await settle(page); await page.waitForFunction(() => window.transitions === 0); await settle(page); };
  const state = (page) => page.evaluate(() => ({
    paged: document.body.classList.contains("paged"), node: document.body.classList.contains("node-page"),
    back: document.querySelector("#back").hidden ? null : document.querySelector("#back-label").textContent,
  }));

  test("the list, a session's page, a node's page, and back again", async () => {
    const w = fanWorld(2, 0, { others: [summary("codex:other", { title: "other" })] });
    const page = await h.open(w, { ...phone, setup: transitions });
    assert.deepEqual(await state(page), { paged: false, node: false, back: null });
    assert.equal(await page.$eval("main", (e) => getComputedStyle(e).display), "none");
    const length = await page.evaluate(() => history.length);
    await page.click(`button.session[data-id="${ROOT}"]`);
    await transitioned(page);
    assert.deepEqual(await state(page), { paged: true, node: false, back: "Sessions" });
    assert.equal(await page.$eval("aside.sessions", (e) => getComputedStyle(e).display), "none");
    await page.click(`.cards .node[data-id="${ROOT}/a0"]`);
    await settle(page);
    assert.deepEqual(await state(page), { paged: true, node: true, back: "proj: the root" });
    assert.equal(await page.$("#node-modal[open]"), null, "a phone never opens the dialog from a card");
    assert.ok((await text(page, "#detail h2")).startsWith("Explore helper 0"));
    // A node named there replaces the node's page.
    await page.click("#detail dd button.link");
    await settle(page);
    assert.ok((await text(page, "#detail h2")).startsWith("Session · proj: the root"));
    assert.equal(await page.evaluate(() => history.length), length + 2);
    await page.evaluate(() => history.back());
    await page.waitForFunction(() => !document.body.classList.contains("node-page"));
    assert.deepEqual(await state(page), { paged: true, node: false, back: "Sessions" });
    await page.evaluate(() => history.back());
    await page.waitForFunction(() => !document.body.classList.contains("paged"));
    assert.deepEqual(await state(page), { paged: false, node: false, back: null });
    // A reload on the list stays on the list.
    await page.reload();
    await page.waitForSelector("button.session");
    await settle(page);
    assert.deepEqual(await state(page), { paged: false, node: false, back: null });
    // Wider than a phone: the columns, without a page.
    await page.click(`button.session[data-id="${ROOT}"]`);
    await settle(page);
    await page.setViewport({ width: 1280, height: 800 });
    await settle(page);
    assert.equal((await state(page)).paged, false);
    assert.notEqual(await page.$eval("aside.sessions", (e) => getComputedStyle(e).display), "none");
    await close(page);
  });

  test("a long session name in the back label keeps the bar one line high, cut with an ellipsis", async () => {
    const long = "the root session that fixes the failing payment tests in the checkout module";
    const page = await h.open(fanWorld(1, 0, { rootOver: { title: long } }), { ...phone, reduced: true });
    await page.click(`button.session[data-id="${ROOT}"]`);
    await settle(page);
    const bar = () => page.evaluate(() => {
      const label = document.querySelector("#back-label");
      const c = getComputedStyle(label);
      return { bar: document.querySelector(".topbar").getBoundingClientRect().height, text: label.textContent,
        height: label.getBoundingClientRect().height, line: parseFloat(c.lineHeight) || 1.4 * parseFloat(c.fontSize),
        cut: label.scrollWidth > label.clientWidth, ellipsis: c.textOverflow, right: document.querySelector("#back").getBoundingClientRect().right };
    });
    const before = await bar();
    await page.click(`.cards .node[data-id="${ROOT}/a0"]`);
    await settle(page);
    const after = await bar();
    assert.ok(after.text.endsWith(long), after.text);
    assert.equal(after.bar, before.bar, "the bar keeps its height");
    assert.ok(after.height < 1.5 * after.line, `the label is ${after.height} px high`);
    assert.ok(after.cut && after.ellipsis === "ellipsis", JSON.stringify(after));
    assert.ok(after.right <= phone.width);
    await close(page);
  });

  test("a link to a session opens its page with the list one step back, even when the page's entry is written over", async () => {
    const page = await h.open(fanWorld(1), { ...phone, hash: ROOT, setup: "setTimeout(() => history.replaceState({ theirs: 1 }, ''), 50)" });
    await page.waitForFunction(() => history.state && history.state.kestrunePage && history.state.theirs === 1, { timeout: 30e3 });
    assert.equal((await state(page)).paged, true);
    await page.evaluate(() => history.back());
    await page.waitForFunction(() => !document.body.classList.contains("paged"));
    await close(page);
  });

  test("the drawer: steppers and Live on a row, the track on the next, the caption under them; closed, out of sight", async () => {
    const w = fanWorld(1);
    w.trees[ROOT].stops = Array.from({ length: 18 }, (_, i) => ({ id: `e${i}`, ts: new Date().toISOString(), node: ROOT, category: "agent",
      label: `Agent helper ${i} started to look into the failing payment tests` }));
    const page = await h.open(w, { ...phone, reduced: true });
    await page.click(`button.session[data-id="${ROOT}"]`);
    await settle(page);
    const boxes = () => page.evaluate(() => Object.fromEntries(["#prev", "#next", "#live", "#track", ".caption", ".timeline", "#timeline-hide"]
      .map((s) => { const b = document.querySelector(s).getBoundingClientRect(); return [s, { left: b.left, right: b.right, top: b.top, bottom: b.bottom }]; })));
    // Closed, no part of it shows, its hide button neither.
    let b = await boxes();
    const height = await page.evaluate(() => innerHeight);
    for (const part of [".timeline", "#timeline-hide"]) assert.ok(b[part].top >= height, `${part} starts at ${b[part].top} of ${height}`);
    await page.click(".tools .timeline-open");
    await settle(page);
    b = await boxes();
    assert.equal(b["#next"].top, b["#prev"].top);
    assert.ok(Math.abs(b["#live"].top - b["#prev"].top) <= 1, "Live beside the steppers");
    const row = Math.max(b["#prev"].bottom, b["#live"].bottom);
    assert.ok(b["#track"].top >= row, `the track starts at ${b["#track"].top}, the steppers' row ends at ${row}`);
    assert.ok(b["#track"].right - b["#track"].left >= b["#live"].right - b["#prev"].left - 1, "the track takes the whole row");
    assert.ok(b[".caption"].top >= b["#track"].bottom, "the caption under the track");
    // The caption on one line: the count and the time whole, the label cut
    // with an ellipsis.
    const caption = await page.evaluate(() => ["#step-count", "#step-time", "#step-label"].map((s) => {
      const e = document.querySelector(s);
      const c = getComputedStyle(e);
      return { text: e.textContent, height: e.getBoundingClientRect().height, line: parseFloat(c.lineHeight) || 1.4 * parseFloat(c.fontSize),
        cut: e.scrollWidth > e.clientWidth, display: c.display, ellipsis: c.textOverflow };
    }));
    assert.equal(caption[0].text, "Step 18 of 18");
    for (const part of caption) assert.ok(part.height < 1.5 * part.line, `"${part.text}" is ${part.height} px high`);
    assert.ok(caption[2].cut && caption[2].ellipsis === "ellipsis" && ["block", "inline-block"].includes(caption[2].display),
      JSON.stringify(caption[2]));
    assert.ok(b[".timeline"].bottom <= height + 1);
    await close(page);
  });

  test("choosing a session and going back: the page fades and rises, the name, the box and the pill glide", async () => {
    const page = await h.open(fanWorld(1, 0, { others: [summary("codex:other", { title: "other" })] }), phone);
    const box = (el) => { const b = el.getBoundingClientRect(); return [b.left, b.top, b.width, b.height].map(Math.round); };
    const listed = () => page.$eval(`button.session[data-id="${ROOT}"] .name-text`, box);
    const heading = () => page.$eval("#view .session-name", box);
    // The page's animations of a view transition, caught while it runs: each
    // one's timing and its first and last frames, and the name's pictures.
    const caught = async () => {
      await page.waitForFunction(() => document.getAnimations().some((a) => a.effect && a.effect.pseudoElement), { polling: "raf" });
      return page.evaluate(() => {
        const out = {};
        for (const a of document.getAnimations()) {
          const pseudo = a.effect && a.effect.pseudoElement;
          if (!pseudo || a.animationName.includes("plus-lighter")) continue;
          const frames = a.effect.getKeyframes();
          const { duration, delay } = a.effect.getTiming();
          out[pseudo] = { duration, delay, easing: frames[0].easing, first: frames[0], last: frames.at(-1) };
        }
        const picture = (p) => { const c = getComputedStyle(document.documentElement, p); return [parseFloat(c.width), parseFloat(c.height), c.objectFit]; };
        out.pictures = [picture("::view-transition-old(session-name)"), picture("::view-transition-new(session-name)"),
          picture("::view-transition-group(session-name)")];
        return out;
      });
    };
    const glide = "cubic-bezier(0.2, 0.8, 0.2, 1)";
    const place = (frame) => [...frame.transform.match(/matrix\(1, 0, 0, 1, ([-\d.]+), ([-\d.]+)\)/).slice(1), frame.width, frame.height].map((v) => Math.round(parseFloat(v)));
    const from = await listed();
    await page.click(`button.session[data-id="${ROOT}"]`);
    let a = await caught();
    assert.deepEqual([a["::view-transition-old(root)"].duration, a["::view-transition-old(root)"].last.opacity], [160, "0"]);
    const rise = a["::view-transition-new(root)"];
    assert.deepEqual([rise.duration, rise.delay, rise.first.opacity, rise.first.transform], [280, 60, "0", "translateY(10px)"]);
    for (const name of ["session-name", "show-done", "mode"]) {
      const group = a[`::view-transition-group(${name})`];
      assert.ok(group, `the ${name} glides`);
      assert.deepEqual([group.duration, group.easing], [340, glide], name);
    }
    // Each picture of the name fills its box and is drawn in it at its own
    // proportions: scaled, not squashed, and never beyond the box.
    const [old, next, group] = a.pictures;
    for (const picture of [old, next]) assert.deepEqual(picture.map((v) => (typeof v === "number" ? Math.round(v) : v)), [...group.slice(0, 2).map(Math.round), "contain"]);
    await page.waitForFunction(() => !document.getAnimations().some((x) => x.effect && x.effect.pseudoElement));
    const to = await heading();
    assert.deepEqual(place(a["::view-transition-group(session-name)"].first), from, "the name starts where it was listed");
    assert.deepEqual(place(a["::view-transition-group(session-name)"].last), to, "and ends as the heading");
    // Back to the list, the other way.
    await page.evaluate(() => history.back());
    a = await caught();
    await page.waitForFunction(() => !document.getAnimations().some((x) => x.effect && x.effect.pseudoElement));
    assert.deepEqual(place(a["::view-transition-group(session-name)"].first), to);
    assert.deepEqual(place(a["::view-transition-group(session-name)"].last), await listed());
    await close(page);
  });

  test("a name on one line in the list and two in the heading glides without leaving the screen", async () => {
    const long = "fix the failing payment tests in the checkout module";
    const w = fanWorld(1, 0, { rootOver: { title: long }, others: [summary("codex:other", { title: "other" })] });
    w.sessions[ROOT].title = long;
    const page = await h.open(w, phone);
    const [listW, listH] = await page.$eval(`button.session[data-id="${ROOT}"] .name-text`, (e) => [e.offsetWidth, e.offsetHeight]);
    // Every frame of the glide, until it has ended: the name's box and its
    // old picture's.
    await page.evaluate(() => {
      window.glide = [];
      window.glided = false;
      const look = () => {
        const group = getComputedStyle(document.documentElement, "::view-transition-group(session-name)");
        const old = getComputedStyle(document.documentElement, "::view-transition-old(session-name)");
        const m = group.transform.match(/matrix\(1, 0, 0, 1, ([-\d.]+), ([-\d.]+)\)/);
        if (m) window.glide.push({ x: parseFloat(m[1]), w: parseFloat(old.width), h: parseFloat(old.height), fit: old.objectFit });
        if (window.glide.length && !m) window.glided = true;
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.click(`button.session[data-id="${ROOT}"]`);
    await page.waitForFunction(() => window.glided, { timeout: 60e3 });
    await settle(page);
    const heading = await page.$eval("#view .session-name", (e) => e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight));
    assert.ok(heading >= 1.9, `the heading is ${heading} lines`);
    const frames = await page.evaluate(() => window.glide);
    assert.ok(frames.length >= 1, "the glide is caught");
    // The picture is drawn in its box at its own proportions; contained in
    // it, it is never wider than the box, else as wide as its height makes it.
    for (const f of frames) {
      const drawn = f.fit === "contain" ? Math.min(f.w, f.h * listW / listH) : f.w;
      assert.ok(f.x + drawn <= phone.width + 1, `the listed name reaches ${f.x + drawn} px: ${JSON.stringify(f)}`);
    }
    await close(page);
  });

  test("the timeline drawer opens above the graph, and the legend hides behind a button", async () => {
    const w = fanWorld(3);
    w.trees[ROOT].stops = Array.from({ length: 5 }, (_, i) => ({ id: `e${i}`, ts: new Date().toISOString(), node: ROOT, category: "agent", label: `s${i}` }));
    const page = await h.open(w, { ...phone, query: "?view=graph", reduced: true });
    await page.click(`button.session[data-id="${ROOT}"]`);
    await page.waitForSelector("g.gnode");
    await settle(page);
    assert.ok(await page.$eval("body", (e) => e.classList.contains("timeline-closed")));
    assert.equal(await page.$eval(".graph-legend", (e) => getComputedStyle(e).display), "none");
    await page.click(".graph-foot .legend-show");
    assert.notEqual(await page.$eval(".graph-legend", (e) => getComputedStyle(e).display), "none");
    await page.click(".graph-legend");
    assert.equal(await page.$eval(".graph-legend", (e) => getComputedStyle(e).display), "none");
    await page.click(".graph-foot .timeline-open");
    await settle(page);
    const { graph, timeline } = await page.evaluate(() => {
      window.scrollTo(0, document.body.scrollHeight);
      return { graph: document.querySelector(".graph-host").getBoundingClientRect().bottom, timeline: document.querySelector(".timeline").getBoundingClientRect().top };
    });
    assert.ok(graph <= timeline, `graph ends at ${graph}, the drawer starts at ${timeline}`);
    await page.click("#timeline-hide");
    await settle(page);
    assert.ok(await page.$eval("body", (e) => e.classList.contains("timeline-closed")));
    await close(page);
  });
});
