// The graph's layout without a browser: the tidy rows, the box collisions and
// the push between subtrees, and the layout the forces settle on, run through
// the same D3 forces as the page.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import * as d3 from "d3-force";
import {
  BRANCH_GAP, BRANCH_REACH, LEVEL, SUBROW, arrangeRows, boxCollide, branchesApart, feedForces, graphData,
  layoutForces, simNodes,
} from "../../../src/view/page/layout.js";
import { node, tree } from "./fixtures.mjs";

const ROOT = "claude-code:root0001";

// A session whose root has `fan` agents, each with `deep` agents of its own.
function fanTree(fan, deep = 0) {
  const nodes = [];
  const kids = [];
  for (let i = 0; i < fan; i++) {
    const id = `${ROOT}/a${i}`;
    const grand = Array.from({ length: deep }, (_, j) => node(`${id}-${j}`, { parent: id, agent_type: "Explore", title: `g${i}.${j}` }));
    nodes.push(node(id, { parent: ROOT, agent_type: "Explore", title: `helper ${i}`, children: grand.map((g) => g.id) }), ...grand);
    kids.push(id);
  }
  return tree([node(ROOT, { title: "the root", cwd: "/home/me/proj", children: kids }), ...nodes]);
}

// The tree's simulation nodes in their rows for a W × H drawing, and its links.
function rowsOf(graph, W, H) {
  const data = graphData(graph, ROOT, () => false);
  const { nodes } = simNodes(graph, data.nodes, new Map(), "proj");
  const sims = [...nodes.values()];
  arrangeRows(sims, W, H);
  const links = data.links.map((l) => ({ ...l, source: nodes.get(l.source), target: nodes.get(l.target) }));
  return { sims, links };
}

// As the page lays a tree out at once: the forces from rest, 300 steps.
function settled(graph, W, H) {
  const { sims, links } = rowsOf(graph, W, H);
  const sim = layoutForces(d3);
  feedForces(sim, sims, links);
  for (let i = 0; i < 300; i++) sim.tick();
  return sims;
}

const SHAPES = [
  { fan: 3, deep: 0, W: 1200, H: 700 },
  { fan: 4, deep: 0, W: 900, H: 560 },
  { fan: 9, deep: 0, W: 1200, H: 400 },
  { fan: 2, deep: 10, W: 900, H: 560 },
  { fan: 5, deep: 11, W: 1300, H: 800 },
  { fan: 12, deep: 2, W: 1000, H: 600 },
  { fan: 20, deep: 3, W: 900, H: 560 },
];

describe("rows", () => {
  for (const { fan, deep, W, H } of SHAPES) {
    test(`${fan} agents of ${deep} each at ${W} × ${H}: generations in bands, families taking turns between rows`, () => {
      const { sims } = rowsOf(fanTree(fan, deep), W, H);
      const rowsAt = (d) => sims.filter((n) => n.depth === d).map((n) => n.ty);
      for (let d = 1; rowsAt(d).length; d++) {
        const above = Math.max(...rowsAt(d - 1));
        const below = Math.min(...rowsAt(d));
        assert.ok(below - above >= LEVEL, `generation ${d} starts ${below - above} below the last row of ${d - 1}`);
      }
      for (const parent of sims) {
        const family = sims.filter((n) => n.parent === parent.id);
        if (!family.length) continue;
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

describe("settled layout", () => {
  for (const { fan, deep, W, H } of SHAPES) {
    test(`${fan} agents of ${deep} each at ${W} × ${H}: no two boxes overlap, each generation below its parent`, () => {
      const sims = settled(fanTree(fan, deep), W, H);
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
      const got = push(boxCollide(), nodes).map(([vx, vy]) => [Number(vx.toFixed(6)), Number(vy.toFixed(6))]);
      assert.deepEqual(got, want);
    });
  }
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
