// The graph's layout without a browser: the tidy rows, the box collisions and
// the push between subtrees, and the layout the forces settle on, run through
// the same D3 forces as the page.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import * as force from "d3-force";
import { quadtree } from "d3-quadtree";
import {
  BRANCH_GAP, BRANCH_REACH, FIT_MOST, LEVEL, SUBROW, arrangeRows, boxCollide, branchesApart, feedForces, graphData,
  layoutForces, simNodes,
} from "../../../src/view/page/layout.js";
import { node, tree } from "./fixtures.mjs";

// The D3 modules the page's bundle gives the forces.
const d3 = { ...force, quadtree };

const ROOT = "claude-code:root0001";

// A session whose root has `fan` agents, every `every`th with `deep` agents
// of its own.
function fanTree(fan, deep = 0, every = 1) {
  const nodes = [];
  const kids = [];
  for (let i = 0; i < fan; i++) {
    const id = `${ROOT}/a${i}`;
    const grand = Array.from({ length: i % every ? 0 : deep }, (_, j) => node(`${id}-${j}`, { parent: id, agent_type: "Explore", title: `g${i}.${j}` }));
    nodes.push(node(id, { parent: ROOT, agent_type: "Explore", title: `helper ${i}`, children: grand.map((g) => g.id) }), ...grand);
    kids.push(id);
  }
  return tree([node(ROOT, { title: "the root", cwd: "/home/me/proj", children: kids }), ...nodes]);
}

// The tree's simulation nodes in their rows for a W × H drawing, its links,
// and the grid arrangeRows gives back; `old` holds the last drawing's nodes
// by id, `kept` the grid it gave.
function rowsOf(graph, W, H, old = new Map(), kept = null) {
  const data = graphData(graph, ROOT, () => false);
  const { nodes } = simNodes(graph, data.nodes, old, "proj");
  const sims = [...nodes.values()];
  const grid = arrangeRows(sims, W, H, H, kept);
  const links = data.links.map((l) => ({ ...l, source: nodes.get(l.source), target: nodes.get(l.target) }));
  return { sims, links, grid };
}

// As the page lays a tree out at once: the forces from rest, 300 steps.
function settled(graph, W, H) {
  const { sims, links } = rowsOf(graph, W, H);
  const sim = layoutForces(d3);
  feedForces(sim, sims, links);
  for (let i = 0; i < 300; i++) sim.tick();
  return sims;
}

// A grid's members, in their order, as the reader sees them: rows top down,
// each filled left to right, the cells of a column at one x (a member with a
// family of its own may stand aside in its column). Gives the columns' x.
function assertGrid(family) {
  const rows = [...new Set(family.map((n) => n.ty))].sort((a, b) => a - b);
  const cols = family.filter((n) => n.ty === rows[0]).length;
  const xs = [];
  family.forEach((n, i) => {
    assert.equal(n.ty, rows[Math.floor(i / cols)], `${n.id} in row ${Math.floor(i / cols)}`);
    if (!n.gridded) return;
    xs[i % cols] ??= n.tx;
    assert.equal(n.tx, xs[i % cols], `${n.id} in column ${i % cols}`);
  });
  const seen = xs.filter((x) => x != null);
  for (let j = 1; j < seen.length; j++) assert.ok(seen[j] > seen[j - 1], "the columns in order across");
  for (let r = 1; r < rows.length; r++) assert.ok(rows[r] - rows[r - 1] >= SUBROW, "the rows apart");
  return xs;
}

const SHAPES = [
  { fan: 3, deep: 0, W: 1200, H: 700 },
  { fan: 4, deep: 0, W: 900, H: 560 },
  { fan: 9, deep: 0, W: 1200, H: 400 },
  { fan: 2, deep: 10, W: 900, H: 560 },
  { fan: 5, deep: 11, W: 1300, H: 800 },
  { fan: 12, deep: 2, W: 1000, H: 600 },
  { fan: 20, deep: 3, W: 900, H: 560 },
  { fan: 200, deep: 0, W: 580, H: 537 },
  { fan: 120, deep: 2, every: 10, W: 580, H: 537 },
];

describe("rows", () => {
  for (const { fan, deep, every = 1, W, H } of SHAPES) {
    test(`${fan} agents, every ${every} of ${deep}, at ${W} × ${H}: generations in bands, families taking turns between rows or in a grid`, () => {
      const { sims } = rowsOf(fanTree(fan, deep, every), W, H);
      const rowsAt = (d) => sims.filter((n) => n.depth === d).map((n) => n.ty);
      for (let d = 1; rowsAt(d).length; d++) {
        const above = Math.max(...rowsAt(d - 1));
        const below = Math.min(...rowsAt(d));
        assert.ok(below - above >= LEVEL, `generation ${d} starts ${below - above} below the last row of ${d - 1}`);
      }
      for (const parent of sims) {
        const family = sims.filter((n) => n.parent === parent.id);
        if (!family.length) continue;
        if (family.some((n) => n.gridded)) { assertGrid(family); continue; }
        const rows = [...new Set(family.map((n) => n.ty))].sort((a, b) => a - b);
        for (let i = 1; i < rows.length; i++) assert.ok(rows[i] - rows[i - 1] >= SUBROW, "a family's rows apart");
        family.forEach((n, i) => assert.equal(n.ty, rows[i % rows.length], `${n.id} in row ${i % rows.length}`));
        for (let i = 1; i < family.length; i++) assert.ok(family[i].tx > family[i - 1].tx, "siblings in order across");
      }
    });
  }

  test("a small tree stays one row a generation; a wide family in a low window spreads over rows", () => {
    const rowCount = (fan, W, H) => new Set(rowsOf(fanTree(fan), W, H).sims.filter((n) => n.depth === 1).map((n) => n.ty)).size;
    assert.equal(rowCount(4, 900, 560), 1);
    assert.equal(rowCount(9, 2400, 900), 1, "it fits at 0.9 or more");
    const rows = rowCount(9, 900, 400);
    assert.ok(rows >= 2 && rows <= 5, `${rows} rows`);
  });
});

// The page's fit of a box around the nodes' boxes at (x, y) as `at` gives
// them: its scale, and the share of the W × H graph it spans either way.
function fitted(sims, W, H, at = (n) => [n.x, n.y]) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const n of sims) {
    const [x, y] = at(n);
    x0 = Math.min(x0, x - n.room); x1 = Math.max(x1, x + n.room);
    y0 = Math.min(y0, y - n.r - 10); y1 = Math.max(y1, y + n.r + 22);
  }
  const k = Math.min(FIT_MOST, W / (x1 - x0 + 72), H / (y1 - y0 + 72));
  return { k, across: k * (x1 - x0) / W, down: k * (y1 - y0) / H };
}

describe("a flat fan too wide to read in a few rows", () => {
  // A Claude Code session's subagents all hang from the session. The graph is
  // 580 × 537 at 1280 × 800 beside the list and the details, about 360 × 500
  // on a phone. An agent is 20 across: 6 px at a scale of 0.3, 2 px at 0.1.
  for (const { fan, W, H, least } of [
    { fan: 200, W: 580, H: 537, least: 0.3 },
    { fan: 2000, W: 580, H: 537, least: 0.1 },
    { fan: 200, W: 360, H: 500, least: 0.2 },
  ]) {
    test(`${fan} agents at ${W} × ${H}: rows enough to fill the box, agents at least ${least * 20} px across`, () => {
      const { sims } = rowsOf(fanTree(fan), W, H);
      const fit = fitted(sims, W, H, (n) => [n.tx, n.ty]);
      assert.ok(fit.k >= least, `scale ${fit.k.toFixed(3)}`);
      assert.ok(fit.across >= 0.8 && fit.down >= 0.8, `spans ${fit.across.toFixed(2)} across, ${fit.down.toFixed(2)} down`);
      const kids = sims.filter((n) => n.depth === 1);
      assert.ok(kids.every((n) => n.gridded && !n.branch), "cells of the grid");
      assertGrid(kids);
    });
  }

  test("families it fits at a readable scale keep their rows", () => {
    // [agents, width, height, rows]: as the rows were before there was a grid.
    for (const [fan, W, H, want] of [[4, 580, 537, 1], [8, 580, 537, 3], [12, 580, 537, 3], [20, 580, 537, 4],
      [30, 580, 537, 4], [9, 900, 400, 2], [20, 900, 560, 4], [60, 1200, 700, 4]]) {
      const { sims } = rowsOf(fanTree(fan), W, H);
      const kids = sims.filter((n) => n.depth === 1);
      assert.equal(new Set(kids.map((n) => n.ty)).size, want, `${fan} agents at ${W} × ${H}`);
      assert.ok(kids.every((n) => !n.gridded && n.branch), "no cells");
    }
  });

  test("the forces keep the grid: every node stays in its cell, the fit as big", () => {
    const W = 580;
    const H = 537;
    const sims = settled(fanTree(200), W, H);
    for (const n of sims) {
      assert.ok(Math.abs(n.y - n.ty) < SUBROW / 4 && Math.abs(n.x - n.tx) < 2 * n.room, `${n.id} left its cell`);
    }
    const at = fitted(sims, W, H);
    const aim = fitted(sims, W, H, (n) => [n.tx, n.ty]);
    assert.ok(at.k >= aim.k * 0.95, `fitted at ${at.k.toFixed(3)}, the rows at ${aim.k.toFixed(3)}`);
  });
});

describe("agents that come while a grid is drawn", () => {
  // The tree of `fan` agents with only its first `shown` hanging from the root.
  const first = (graph, shown) => {
    const root = graph.nodes[ROOT];
    return { ...graph, nodes: { ...graph.nodes, [ROOT]: { ...root, children: root.children.slice(0, shown) } } };
  };
  const again = (graph, W, H, before, kept = before.grid) => rowsOf(graph, W, H, new Map(before.sims.map((n) => [n.id, n])), kept);

  for (const [W, H] of [[580, 537], [356, 582]]) {
    test(`at ${W} × ${H}, 24 more take the next cells in their order, the others keep theirs`, () => {
      const graph = fanTree(224);
      const before = rowsOf(first(graph, 200), W, H);
      const cols = before.grid.cols;
      const xs = new Map(before.sims.filter((n) => n.depth === 1).map((n) => [n.id, n.tx]));
      const { sims: after, grid } = again(graph, W, H, before);
      assert.equal(grid.cols, cols);
      const kids = after.filter((n) => n.depth === 1);
      assertGrid(kids);
      // Each keeps its column's x and its row: the new ones go below.
      for (const n of kids.slice(0, 200)) assert.equal(n.tx, xs.get(n.id), `${n.id} keeps its column`);
      const lowest = Math.max(...kids.slice(0, 200).map((n) => n.ty));
      assert.ok(kids.slice(200).every((n) => n.ty >= lowest), "the new ones below the others");
      assert.ok(kids.slice(200).every((n) => n.fresh && n.x === n.tx && n.y === n.ty), "each starts in its cell");
    });
  }

  test("only the grid passed in is kept: without it, or with another root's, the columns are chosen anew", () => {
    const graph = fanTree(260);
    const before = rowsOf(first(graph, 200), 580, 537);
    const fresh = rowsOf(graph, 580, 537).grid.cols;
    assert.notEqual(again(graph, 580, 537, before).grid.cols, fresh, "the kept grid differs from a new one");
    assert.equal(again(graph, 580, 537, before, null).grid.cols, fresh);
    assert.equal(again(graph, 580, 537, before, { ...before.grid, root: "claude-code:other" }).grid.cols, fresh);
  });

  test("a grid grown far past the shape it was chosen for takes its columns anew", () => {
    const graph = fanTree(2000);
    const before = rowsOf(first(graph, 200), 580, 537);
    const after = again(graph, 580, 537, before);
    const fresh = rowsOf(graph, 580, 537);
    assert.notEqual(after.grid.cols, before.grid.cols);
    assert.equal(after.grid.cols, fresh.grid.cols);
    assertGrid(after.sims.filter((n) => n.depth === 1));
  });
});

describe("settled layout", () => {
  for (const { fan, deep, every = 1, W, H } of SHAPES) {
    test(`${fan} agents, every ${every} of ${deep}, at ${W} × ${H}: no two boxes overlap, each generation below its parent`, () => {
      const sims = settled(fanTree(fan, deep, every), W, H);
      const at = new Map(sims.map((n) => [n.id, n]));
      for (let i = 0; i < sims.length; i++) {
        for (let j = i + 1; j < sims.length; j++) {
          const a = sims[i];
          const b = sims[j];
          const across = a.room + b.room - Math.abs(a.x - b.x);
          const down = a.r + b.r + 32 - Math.abs(a.y - b.y);
          assert.ok(across <= 0.5 || down <= 0.5, `${a.id} and ${b.id} overlap by ${across.toFixed(1)} across, ${down.toFixed(1)} down`);
        }
      }
      for (const n of sims) if (n.parent != null) assert.ok(n.y > at.get(n.parent).y, `${n.id} below its parent`);
    });
  }
});

// One step of a force on the given nodes (positions, velocities and what
// else it reads), giving their new velocities.
function push(force, nodes, alpha = 1) {
  const sims = nodes.map((n, i) => ({ id: `n${i}`, vx: 0, vy: 0, r: 10, depth: 2, ...n }));
  force.initialize(sims);
  force(alpha);
  return sims.map((n) => [n.vx, n.vy]);
}

describe("box collisions", () => {
  // Each case: two nodes, and the velocities they end with.
  const cases = [
    { what: "overlapping less across: apart across, each by 0.35 of it", nodes: [{ x: 0, y: 0, room: 30 }, { x: 50, y: 0, room: 30 }],
      want: [[-3.5, 0], [3.5, 0]] },
    { what: "the same, the other way round", nodes: [{ x: 50, y: 0, room: 30 }, { x: 0, y: 0, room: 30 }],
      want: [[3.5, 0], [-3.5, 0]] },
    { what: "overlapping less down: apart down", nodes: [{ x: 0, y: 0, room: 30 }, { x: 10, y: 40, room: 30 }],
      want: [[0, -4.2], [0, 4.2]] },
    { what: "judged a step ahead: velocities that part them leave them be", nodes: [{ x: 0, y: 0, room: 30, vx: -6 }, { x: 50, y: 0, room: 30, vx: 6 }],
      want: [[-6, 0], [6, 0]] },
    { what: "one on the other: apart toward their columns", nodes: [{ x: 0, y: 0, room: 20, tx: 100 }, { x: 0, y: 0, room: 20, tx: -100 }],
      want: [[14, 0], [-14, 0]] },
    { what: "far enough down: untouched", nodes: [{ x: 0, y: 0, room: 30 }, { x: 0, y: 52, room: 30 }], want: [[0, 0], [0, 0]] },
    { what: "far enough across: untouched", nodes: [{ x: 0, y: 0, room: 30 }, { x: 60, y: 0, room: 30 }], want: [[0, 0], [0, 0]] },
  ];
  for (const { what, nodes, want } of cases) {
    test(what, () => {
      const got = push(boxCollide(quadtree), nodes).map(([vx, vy]) => [Number(vx.toFixed(6)), Number(vy.toFixed(6))]);
      assert.deepEqual(got, want);
    });
  }
});

test("box collisions: a quadtree finds every touching pair, whatever the widest box", () => {
  // Pairs far apart from one another, each touching across or down by its
  // own amount, a narrow box beside a wide one among them: each pair is
  // pushed apart as the table above has it, and only so.
  const nodes = [];
  const want = [];
  for (let i = 0; i < 60; i++) {
    const wide = i % 7 === 0 ? 240 : 20 + (i % 5) * 15;
    const room = 15 + (i % 3) * 10;
    const over = 1 + (i % 9);
    const ox = (i % 10) * 2000;
    const oy = Math.floor(i / 10) * 500;
    if (i % 2) {
      nodes.push({ x: ox, y: oy, room: wide }, { x: ox + wide + room - over, y: oy, room });
      want.push([-over * 0.35, 0], [over * 0.35, 0]);
    } else {
      nodes.push({ x: ox, y: oy, room: wide }, { x: ox + 5, y: oy + 52 - over, room });
      want.push([0, -over * 0.35], [0, over * 0.35]);
    }
  }
  const round = (pairs) => pairs.map(([vx, vy]) => [Number(vx.toFixed(6)) + 0, Number(vy.toFixed(6)) + 0]);
  assert.deepEqual(round(push(boxCollide(quadtree), nodes)), round(want));
});

describe("branches apart", () => {
  const left = { id: "a", x: -100 };
  const right = { id: "b", x: 100 };
  const wanted = 30 + 30 + BRANCH_GAP;
  // Each case: two nodes, the alpha, and the velocities across they end with.
  const cases = [
    { what: "too close: each toward its own side", nodes: [{ x: 0, y: 0, room: 30, branch: left }, { x: 60, y: 0, room: 30, branch: right }],
      want: [-(wanted - 60) * 0.12, (wanted - 60) * 0.12] },
    { what: "in the wrong order: still toward its own side", nodes: [{ x: 60, y: 0, room: 30, branch: left }, { x: 0, y: 0, room: 30, branch: right }],
      want: [-(wanted - 60) * 0.12, (wanted - 60) * 0.12] },
    { what: "less the further apart down, and with alpha", nodes: [{ x: 0, y: 0, room: 30, branch: left }, { x: 60, y: BRANCH_REACH / 2, room: 30, branch: right }],
      alpha: 0.5, want: [-(wanted - 60) * 0.12 * 0.5 * 0.5, (wanted - 60) * 0.12 * 0.5 * 0.5] },
    { what: "one branch: untouched", nodes: [{ x: 0, y: 0, room: 30, branch: left }, { x: 60, y: 0, room: 30, branch: left }], want: [0, 0] },
    { what: "out of reach down: untouched", nodes: [{ x: 0, y: 0, room: 30, branch: left }, { x: 60, y: BRANCH_REACH, room: 30, branch: right }], want: [0, 0] },
    { what: "apart enough: untouched", nodes: [{ x: 0, y: 0, room: 30, branch: left }, { x: wanted, y: 0, room: 30, branch: right }], want: [0, 0] },
    { what: "branches of one column: untouched", nodes: [{ x: 0, y: 0, room: 30, branch: left }, { x: 60, y: 0, room: 30, branch: { id: "c", x: -100 } }], want: [0, 0] },
    { what: "the root, in no branch: untouched", nodes: [{ x: 0, y: 0, room: 30, branch: null }, { x: 60, y: 0, room: 30, branch: right }], want: [0, 0] },
  ];
  for (const { what, nodes, alpha = 1, want } of cases) {
    test(what, () => {
      const got = push(branchesApart(), nodes, alpha).map(([vx]) => Number(vx.toFixed(6)));
      assert.deepEqual(got, want.map((v) => Number(v.toFixed(6)) + 0));
    });
  }

  test("two wide subtrees settle side by side, their nearest nodes their names and more apart", () => {
    const sims = settled(fanTree(2, 10), 900, 560);
    const [a, b] = [`${ROOT}/a0`, `${ROOT}/a1`].map((id) => sims.filter((n) => n.branch && n.branch.id === id));
    assert.ok(Math.max(...a.map((n) => n.x)) < Math.min(...b.map((n) => n.x)), "the subtrees interleave");
    for (const m of a) {
      for (const n of b) {
        if (Math.abs(m.y - n.y) >= BRANCH_REACH) continue;
        assert.ok(n.x - m.x >= m.room + n.room, `${m.id} and ${n.id} are ${(n.x - m.x).toFixed(1)} apart`);
      }
    }
  });
});
