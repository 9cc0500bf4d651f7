// The graph's layout, apart from any page: what is drawn, where each node
// wants to be (a tidy tree in rows), and the forces that keep it so while
// boxes and branches push each other apart.
import { basename, nodeName } from "./names.js";

export const LEVEL = 110;         // between generations, top to bottom
export const SUBROW = 54;         // between the rows of one generation
const SUBTREE_GAP = 24;           // across, between neighbouring subtrees
export const BRANCH_REACH = 140;  // how far up or down other subtrees still push
export const BRANCH_GAP = 48;     // across, beyond names, between subtrees
export const FIT_MOST = 1.4;      // the largest scale the graph is fitted at
const LABEL_MAX = 16;
const WORDS_MAX = 24;

// What a node shows under itself: what it is for, else its name.
function graphLabel(node, home) {
  let words = node.kind === "agent" ? node.purpose : node.title;
  if (node.kind !== "agent" && node.title) {
    const folder = basename(node.cwd);
    if (folder && folder !== home && folder !== node.title) words = `${folder}: ${node.title}`;
  }
  words = words ? String(words).replace(/\s+/g, " ").trim() : "";
  if (words) {
    if (words.length <= WORDS_MAX) return words;
    const space = words.slice(0, WORDS_MAX).lastIndexOf(" ");
    return (space > 12 ? words.slice(0, space) : words.slice(0, WORDS_MAX - 1)).trimEnd() + "…";
  }
  const name = nodeName(node);
  if (name.length <= LABEL_MAX) return name;
  // Names often differ only at their end.
  return name.slice(0, 9).trimEnd() + "…" + name.slice(-6).trimStart();
}

// A number in [0, 1) that scatters new nodes a little off their parent: taken
// from the id, so the same tree always settles the same way.
function jitter(id) {
  let hash = 2166136261;
  for (const c of String(id)) hash = Math.imul(hash ^ c.codePointAt(0), 16777619);
  return (hash >>> 0) / 4294967296;
}

function nodeShape(node, depth) {
  if (node.provider === "run") return { shape: "command", r: 11 };
  if (node.kind === "session") return { shape: "session", r: depth === 0 ? 16 : 12 };
  return { shape: "agent", r: 10 };
}

export function shapePath(shape, r) {
  if (shape === "agent") return `M${-r},0a${r},${r} 0 1,0 ${2 * r},0a${r},${r} 0 1,0 ${-2 * r},0Z`;
  if (shape === "command") { const d = 1.25 * r; return `M0,${-d}L${d},0L0,${d}L${-d},0Z`; }
  const c = 0.35 * r;
  return `M${-r + c},${-r}H${r - c}Q${r},${-r} ${r},${-r + c}V${r - c}Q${r},${r} ${r - c},${r}` +
    `H${-r + c}Q${-r},${r} ${-r},${r - c}V${-r + c}Q${-r},${-r} ${-r + c},${-r}Z`;
}

export function pillPath(w, ht, cx = 0) {
  const a = ht / 2;
  const left = cx - w / 2 + a;
  const right = cx + w / 2 - a;
  return `M${left},${-a}H${right}A${a},${a} 0 0 1 ${right},${a}H${left}A${a},${a} 0 0 1 ${left},${-a}Z`;
}

// The drawn nodes, depth first from the root, and the links between them;
// `hide` says which nodes the drawing leaves out.
export function graphData(graph, root, hide) {
  const nodes = [];
  const links = [];
  const drawn = new Set();
  const stack = [{ id: root, depth: 0, parent: null }];
  while (stack.length) {
    const at = stack.pop();
    if (drawn.has(at.id)) continue;
    drawn.add(at.id);
    nodes.push(at);
    if (at.parent != null) links.push({ id: `${at.parent}>${at.id}`, kind: "tree", source: at.parent, target: at.id, waiting: false });
    const kids = (graph.nodes[at.id].children || []).filter((c) =>
      graph.nodes[c] && !drawn.has(c) && !hide(c));
    for (let i = kids.length - 1; i >= 0; i--) stack.push({ id: kids[i], depth: at.depth + 1, parent: at.id });
  }
  const tree = new Map(links.map((l) => [l.id, l]));
  for (const at of nodes) {
    const blocked = graph.nodes[at.id].blocked;
    for (const on of (blocked && blocked.on) || []) {
      if (!drawn.has(on) || on === at.id) continue;
      const joined = tree.get(`${at.id}>${on}`) || tree.get(`${on}>${at.id}`);
      if (joined) joined.waiting = true;
      else if (!links.some((l) => l.id === `${at.id}~${on}`)) links.push({ id: `${at.id}~${on}`, kind: "wait", source: at.id, target: on, waiting: false });
    }
  }
  return { nodes, links };
}

// The simulation's nodes of the drawn ones (`drawn`, from graphData): each
// keeps its object from the last drawing (`old`, by id), and so its place; a
// new one (`fresh`) starts a little off its parent. Each gets its shape, label, tasks
// text and the room it takes across. `home` is the shown session's folder.
export function simNodes(graph, drawn, old, home) {
  const next = new Map();
  let came = false;
  for (const at of drawn) {
    const node = graph.nodes[at.id];
    const { shape, r } = nodeShape(node, at.depth);
    let sim = old.get(at.id);
    const fresh = !sim;
    if (!sim) {
      came = true;
      const parent = at.parent != null ? next.get(at.parent) : null;
      sim = parent ? { id: at.id, x: parent.x + (jitter(at.id) * 30 - 15), y: parent.y + 20 }
        : { id: at.id, x: jitter(at.id) * 10 - 5, y: at.depth * LEVEL };
      sim.vx = 0; sim.vy = 0;
    }
    const label = graphLabel(node, home);
    const total = (node.tasks || []).length;
    const tasks = total ? `${total - (node.open_tasks || 0)}/${total}` : null;
    const pillW = tasks ? 6.6 * tasks.length + 30 : 0;
    Object.assign(sim, { node, depth: at.depth, parent: at.parent, label, shape, r, tasks, pillW, fresh,
      room: Math.max(r + 22, 3.3 * label.length + 10, tasks ? r + 10 + pillW : 0) });
    next.set(at.id, sim);
  }
  return { nodes: next, came };
}

// Below this scale an agent (20 across) is drawn smaller than 8 px, too small
// to tell apart: a family wide enough for that fills the box as a grid.
const READABLE_SCALE = 0.4;
// A grid keeps its columns as members come and go while it is drawn at no
// less than this share of the scale columns chosen anew would give.
const GRID_KEEP = 0.8;

// The widths of a grid's `cols` columns, its members taking the cells row by
// row: a column is as wide as its widest cell, or as the subtrees of its
// members that have families (`parent`) side by side. `band` gives a
// member's width.
function columnWidths(members, cols, band, parent) {
  const cells = new Float64Array(cols);
  const trees = new Float64Array(cols);
  members.forEach((m, i) => {
    if (parent(m)) trees[i % cols] += band(m);
    else cells[i % cols] = Math.max(cells[i % cols], band(m));
  });
  return Array.from(cells, (c, j) => Math.max(c, trees[j]));
}

// A tidy tree, top down, whose shape the forces then keep: each node's target
// row and column. The root's family may take turns between a few rows, each
// more row weighed against the drawing growing by a fifth; where even the
// best of those would draw the nodes too small to read (a session with a
// hundred agents, all started by the session itself), that family is a grid:
// its members take the cells row by row in their order (the order they
// started), as many columns as fit the box's shape best, every cell of a
// column at one x. Its childless members are cells (`gridded`) that no force
// pulls out of it, a new one starting in its cell. A grid drawn before keeps
// its columns while they still fit well, so that members who come take the
// next cells and the others stay where they are: the arrangement gives back
// its root and columns, to be passed in as `kept` the next time (a grid of
// another root's is not kept). The drawing is W × H; a grid, which fills it
// to its edges, is shaped for the part of it `gridH` high that nothing is
// drawn over.
export function arrangeRows(sims, W, H, gridH = H, kept = null) {
  const byId = new Map(sims.map((n) => [n.id, n]));
  const kids = new Map(sims.map((n) => [n.id, []]));
  const roots = [];
  for (const n of sims) {
    if (n.parent != null && byId.has(n.parent)) kids.get(n.parent).push(n);
    else roots.push(n);
  }
  const deepest = sims.reduce((m, n) => Math.max(m, n.depth), 0);
  const rowsOf = (count, depth, r, top) => {
    if (depth === 0) return 1;
    if (depth === 1) return count <= 4 ? 1 : Math.max(1, Math.min(top, Math.ceil(count / 2)));
    return Math.max(1, Math.min(r, count));
  };
  // Each measure walks the nodes deepest first over flat arrays: the search
  // below measures a big tree many times.
  const order = [...sims].sort((a, b) => b.depth - a.depth);
  const at = new Map(order.map((n, i) => [n.id, i]));
  const famOf = order.map((n) => kids.get(n.id).map((c) => at.get(c.id)));
  const roomOf = order.map((n) => n.room);
  const depthOf = order.map((n) => n.depth);
  const gridAt = roots[0] ? at.get(roots[0].id) : -1;
  // With `cols`, the first root's family is a grid of that many columns.
  const measure = (r, top, cols = 0) => {
    const band = new Float64Array(order.length);
    const genRows = new Array(deepest + 1).fill(1);
    for (let i = 0; i < order.length; i++) {
      const family = famOf[i];
      let width = 2 * roomOf[i] + SUBTREE_GAP;
      if (family.length) {
        const grid = cols && i === gridAt;
        const rows = grid ? Math.ceil(family.length / cols) : rowsOf(family.length, depthOf[i] + 1, r, top);
        genRows[depthOf[i] + 1] = Math.max(genRows[depthOf[i] + 1], rows);
        if (grid) {
          const widths = columnWidths(family, cols, (c) => band[c], (c) => famOf[c].length > 0);
          width = Math.max(width, widths.reduce((s, w) => s + w, 0));
        } else {
          let sum = 0;
          for (const c of family) sum += band[c];
          width = Math.max(width, sum / rows);
        }
      }
      band[i] = width;
    }
    const width = roots.reduce((s, n) => s + band[at.get(n.id)], 0);
    const height = genRows.reduce((s, rows) => s + LEVEL + (rows - 1) * SUBROW, 0);
    return { r, top, cols, band, genRows, width, height };
  };
  const across = (m) => W / (m.width + 80);
  const down = (m, high = H) => high / (m.height + 60);
  const scaleOf = (m, high = H) => Math.min(FIT_MOST, across(m), down(m, high));
  const first = roots[0] ? kids.get(roots[0].id).length : 0;
  const mostTop = Math.max(1, Math.ceil(first / 2));
  let best = measure(1, 1);
  if (scaleOf(best) < 0.9) {
    let bestWorth = scaleOf(best);
    // No more rows can win once even the largest scale, so weighed, can't.
    for (let top = 1; top <= mostTop && FIT_MOST * Math.pow(0.8, top - 1) > bestWorth * 1.03; top++) {
      // Rows of deeper families only matter where there are some.
      for (let r = 1; r <= (deepest > 1 ? 12 : 1); r++) {
        const m = measure(r, top);
        const worth = scaleOf(m) * Math.pow(0.8, top - 1);
        if (worth > bestWorth * 1.03) { best = m; bestWorth = worth; }
      }
    }
  }
  if (scaleOf(best) < READABLE_SCALE && first > 4) {
    // More columns make the grid wider and lower: the best scale is where
    // the width starts to be what limits it.
    let lo = 1;
    let hi = first;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const m = measure(best.r, best.top, mid);
      if (across(m) <= down(m, gridH)) hi = mid;
      else lo = mid + 1;
    }
    let grid = null;
    for (const cols of [lo - 1, lo]) {
      if (cols < 1) continue;
      const m = measure(best.r, best.top, cols);
      if (!grid || scaleOf(m, gridH) > scaleOf(grid, gridH)) grid = m;
    }
    const keptCols = kept && kept.root === roots[0].id ? kept.cols : 0;
    if (keptCols && keptCols !== grid.cols && keptCols <= first) {
      const m = measure(best.r, best.top, keptCols);
      if (scaleOf(m, gridH) >= scaleOf(grid, gridH) * GRID_KEEP) grid = m;
    }
    if (scaleOf(grid, gridH) > scaleOf(best, gridH) * 1.03) best = grid;
  }
  const stretch = Math.max(1, Math.min(2, down(best, best.cols ? gridH : H) / across(best)));
  const bandTop = [0];
  for (let d = 0; d < best.genRows.length; d++) bandTop.push(bandTop[d] + (LEVEL + (best.genRows[d] - 1) * SUBROW) * stretch);
  const rowTop = (d, row) => (d < bandTop.length - 1 ? bandTop[d] + row * SUBROW * stretch : d * LEVEL);
  const bandOf = (c) => best.band[at.get(c.id)];
  const place = (n, left, width, branch) => {
    n.tx = left + width / 2;
    n.branch = branch;
    n.gridded = false;
    const family = kids.get(n.id);
    if (!family.length) return;
    if (best.cols && n === roots[0]) {
      placeGrid(family, left, width, branch);
      return;
    }
    const rows = rowsOf(family.length, n.depth + 1, best.r, best.top);
    const sum = family.reduce((s, c) => s + bandOf(c), 0);
    let x = left;
    family.forEach((c, i) => {
      const w = bandOf(c) * width / sum;
      c.ty = rowTop(c.depth, i % rows);
      place(c, x, w, branch || { id: c.id, x: x + w / 2 });
      x += w;
    });
  };
  // The grid's members, row by row in their order; a member with a family
  // takes its part of its column's width for its subtree.
  const placeGrid = (family, left, width, branch) => {
    const cols = best.cols;
    const parent = (c) => kids.get(c.id).length > 0;
    const widths = columnWidths(family, cols, bandOf, parent);
    const scale = width / widths.reduce((s, w) => s + w, 0);
    const lefts = [];
    let x = left;
    for (const w of widths) { lefts.push(x); x += w * scale; }
    const used = new Float64Array(cols);
    family.forEach((c, i) => {
      const col = i % cols;
      c.ty = rowTop(c.depth, Math.floor(i / cols));
      if (parent(c)) {
        const w = bandOf(c) * scale;
        const from = lefts[col] + used[col];
        used[col] += w;
        place(c, from, w, branch || { id: c.id, x: from + w / 2 });
        return;
      }
      place(c, lefts[col], widths[col] * scale, null);
      c.gridded = true;
      // Hundreds of nodes grown out of one point would burst apart.
      if (c.fresh) { c.x = c.tx; c.y = c.ty; }
    });
  };
  let x = -best.width / 2;
  for (const n of roots) {
    const w = best.band[at.get(n.id)];
    n.ty = rowTop(n.depth, 0);
    place(n, x, w, null);
    x += w;
  }
  return { root: roots[0] ? roots[0].id : null, cols: best.cols };
}

// Pushes apart the boxes that nodes and their names take, a step ahead. Each
// node looks for the others near enough to touch it in a quadtree of where
// they are headed (`quadtree`, D3's), so a step costs n log n, over flat
// arrays of the nodes' numbers (quicker to walk than the node objects); each
// pair is pushed once, from its first node.
export function boxCollide(quadtree) {
  let nodes = [];
  let x, y, vx, vy, room, r, index;
  const force = () => {
    const n = nodes.length;
    let roomMost = 0;
    let rMost = 0;
    for (let i = 0; i < n; i++) {
      const d = nodes[i];
      x[i] = d.x; y[i] = d.y; vx[i] = d.vx; vy[i] = d.vy; room[i] = d.room; r[i] = d.r;
      roomMost = Math.max(roomMost, room[i]);
      rMost = Math.max(rMost, r[i]);
    }
    const tree = quadtree(index, (i) => x[i] + vx[i], (i) => y[i] + vy[i]);
    let i = 0;
    let left, right, top, bottom;
    const near = (quad, x0, y0, x1, y1) => {
      if (x0 > right || x1 < left || y0 > bottom || y1 < top) return true;
      if (quad.length) return false;
      for (let q = quad; q; q = q.next) if (q.data > i) pushApart(i, q.data);
      return false;
    };
    for (; i < n; i++) {
      const px = x[i] + vx[i];
      const py = y[i] + vy[i];
      left = px - room[i] - roomMost; right = px + room[i] + roomMost;
      top = py - r[i] - rMost - 32; bottom = py + r[i] + rMost + 32;
      tree.visit(near);
    }
    for (let k = 0; k < n; k++) { nodes[k].vx = vx[k]; nodes[k].vy = vy[k]; }
  };
  const pushApart = (i, j) => {
    const dx = (x[j] + vx[j]) - (x[i] + vx[i]);
    const across = room[i] + room[j] - Math.abs(dx);
    if (across <= 0) return;
    const dy = (y[j] + vy[j]) - (y[i] + vy[i]);
    const down = r[i] + r[j] + 32 - Math.abs(dy);
    if (down <= 0) return;
    if (across < down) {
      const s = (dx || (nodes[i].tx - nodes[j].tx) * -1 || 1) < 0 ? -1 : 1;
      vx[i] -= s * across * 0.35; vx[j] += s * across * 0.35;
    } else {
      const s = (dy || 1) < 0 ? -1 : 1;
      vy[i] -= s * down * 0.35; vy[j] += s * down * 0.35;
    }
  };
  force.initialize = (ns) => {
    nodes = ns;
    [x, y, vx, vy, room, r] = Array.from({ length: 6 }, () => new Float64Array(ns.length));
    index = Array.from(ns, (_, i) => i);
  };
  return force;
}

// Each node drifts across toward its parent, but for a grid's cells.
function family() {
  let byId = new Map();
  const force = (alpha) => {
    for (const n of byId.values()) {
      const p = n.parent != null && !n.gridded ? byId.get(n.parent) : null;
      if (p) n.vx += (p.x - n.x) * 0.1 * alpha;
    }
  };
  force.initialize = (ns) => { byId = new Map(ns.map((n) => [n.id, n])); };
  return force;
}

// Nodes of different subtrees near each other move toward their own side.
// Flat arrays again, with the branch as a number (nodes outside every branch
// are skipped, as are pairs in one branch or in branches of one column).
export function branchesApart() {
  let nodes = [];
  let x, y, room, side, branch;
  const force = (alpha) => {
    const n = nodes.length;
    const ids = new Map();
    for (let i = 0; i < n; i++) {
      const d = nodes[i];
      x[i] = d.x; y[i] = d.y; room[i] = d.room;
      if (!d.branch) { branch[i] = -1; continue; }
      if (!ids.has(d.branch.id)) ids.set(d.branch.id, ids.size);
      branch[i] = ids.get(d.branch.id);
      side[i] = d.branch.x;
    }
    for (let i = 0; i < n; i++) {
      if (branch[i] < 0) continue;
      const a = nodes[i];
      for (let j = i + 1; j < n; j++) {
        const dy = Math.abs(y[i] - y[j]);
        if (dy >= BRANCH_REACH) continue;
        const wanted = room[i] + room[j] + BRANCH_GAP;
        const gap = Math.abs(x[i] - x[j]);
        if (gap >= wanted || branch[j] < 0 || branch[i] === branch[j] || side[i] === side[j]) continue;
        const push = (wanted - gap) * 0.12 * alpha * (1 - dy / BRANCH_REACH);
        const toward = side[i] < side[j] ? -1 : 1;
        a.vx += toward * push; nodes[j].vx -= toward * push;
      }
    }
  };
  force.initialize = (ns) => {
    nodes = ns;
    [x, y, room, side] = Array.from({ length: 4 }, () => new Float64Array(ns.length));
    branch = new Int32Array(ns.length);
  };
  return force;
}

// A tree link is at least 80 long, and as long as its ends lie apart in the
// tidy rows: shorter, it would pull a family's row up into an arc around the
// parent, against the rows' own pull.
function linkLength(l) {
  if (l.kind === "wait") return 150;
  const s = l.source;
  const t = l.target;
  if (s.tx == null || t.tx == null || s.ty == null || t.ty == null) return 80;
  return Math.max(80, Math.hypot(t.tx - s.tx, t.ty - s.ty));
}

// D3's charge (`manyBody`) between the nodes but a grid's cells: the boxes
// alone keep those apart, and the charge of hundreds would only spread them.
function chargeApart(manyBody) {
  const force = (alpha) => manyBody(alpha);
  force.initialize = (ns, random) => manyBody.initialize(ns.filter((n) => !n.gridded), random);
  force.strength = (strength) => { manyBody.strength(strength); return force; };
  return force;
}

// The simulation that keeps the tidy rows, stopped, from D3's force and
// quadtree modules (`d3`); feedForces gives it the nodes and links to move.
export function layoutForces(d3) {
  return d3.forceSimulation([]).alphaDecay(0.03).stop()
    .force("link", d3.forceLink([]).id((d) => d.id)
      .distance(linkLength).strength((l) => (l.kind === "wait" ? 0.02 : 0.6)))
    .force("charge", chargeApart(d3.forceManyBody().distanceMax(400)))
    .force("collide", boxCollide(d3.quadtree))
    .force("family", family())
    .force("branches", branchesApart())
    .force("y", d3.forceY((d) => (d.ty != null ? d.ty : d.depth * LEVEL)).strength(0.9))
    .force("x", d3.forceX((d) => (d.tx != null ? d.tx : 0)).strength((d) => [0.5, 0.35, 0.2][d.depth] ?? 0.08));
}

// Sets the simulation's nodes (simNodes' values, arranged in rows) and links
// (graphData's, with their ends as nodes); the fewer the nodes, the harder
// they push each other away.
export function feedForces(sim, nodes, links) {
  sim.nodes(nodes);
  sim.force("link").links(links);
  sim.force("charge").strength(-Math.max(60, 320 * Math.min(1, Math.sqrt(12 / Math.max(1, nodes.length)))));
  sim.alphaTarget(0);
}
