// The graph's layout, apart from any page: what is drawn, where each node
// wants to be (a tidy tree in rows), and the forces that keep it so while
// boxes and branches push each other apart.
import { basename, nodeName } from "./names.js";

export const LEVEL = 110;         // between generations, top to bottom
export const SUBROW = 54;         // between the rows of one generation
const SUBTREE_GAP = 24;           // across, between neighbouring subtrees
export const BRANCH_REACH = 140;  // how far up or down other subtrees still push
export const BRANCH_GAP = 48;     // across, beyond names, between subtrees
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
// new one starts a little off its parent. Each gets its shape, label, tasks
// text and the room it takes across. `home` is the shown session's folder.
export function simNodes(graph, drawn, old, home) {
  const next = new Map();
  let came = false;
  for (const at of drawn) {
    const node = graph.nodes[at.id];
    const { shape, r } = nodeShape(node, at.depth);
    let sim = old.get(at.id);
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
    Object.assign(sim, { node, depth: at.depth, parent: at.parent, label, shape, r, tasks, pillW,
      room: Math.max(r + 22, 3.3 * label.length + 10, tasks ? r + 10 + pillW : 0) });
    next.set(at.id, sim);
  }
  return { nodes: next, came };
}

// A tidy tree, top down, whose shape the forces then keep: each node's target
// row and column.
export function arrangeRows(sims, W, H) {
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
  const bottomUp = [...sims].sort((a, b) => b.depth - a.depth);
  const measure = (r, top) => {
    const band = new Map();
    const genRows = new Array(deepest + 1).fill(1);
    for (const n of bottomUp) {
      const family = kids.get(n.id);
      let width = 2 * n.room + SUBTREE_GAP;
      if (family.length) {
        const rows = rowsOf(family.length, n.depth + 1, r, top);
        genRows[n.depth + 1] = Math.max(genRows[n.depth + 1], rows);
        width = Math.max(width, family.reduce((s, c) => s + band.get(c.id), 0) / rows);
      }
      band.set(n.id, width);
    }
    const width = roots.reduce((s, n) => s + band.get(n.id), 0);
    const height = genRows.reduce((s, rows) => s + LEVEL + (rows - 1) * SUBROW, 0);
    return { r, top, band, genRows, width, height };
  };
  const scaleOf = (m) => Math.min(1.4, W / (m.width + 80), H / (m.height + 60));
  let best = measure(1, 1);
  if (scaleOf(best) < 0.9) {
    let bestWorth = scaleOf(best);
    const first = roots[0] ? kids.get(roots[0].id).length : 0;
    for (let top = 1; top <= Math.max(1, Math.ceil(first / 2)); top++) {
      for (let r = 1; r <= 12; r++) {
        const m = measure(r, top);
        const worth = scaleOf(m) * Math.pow(0.8, top - 1);
        if (worth > bestWorth * 1.03) { best = m; bestWorth = worth; }
      }
    }
  }
  const stretch = Math.max(1, Math.min(2, (H / (best.height + 60)) / (W / (best.width + 80))));
  const bandTop = [0];
  for (let d = 0; d < best.genRows.length; d++) bandTop.push(bandTop[d] + (LEVEL + (best.genRows[d] - 1) * SUBROW) * stretch);
  const place = (n, left, width, branch) => {
    n.tx = left + width / 2;
    n.branch = branch;
    const family = kids.get(n.id);
    if (!family.length) return;
    const rows = rowsOf(family.length, n.depth + 1, best.r, best.top);
    const sum = family.reduce((s, c) => s + best.band.get(c.id), 0);
    let x = left;
    family.forEach((c, i) => {
      const w = best.band.get(c.id) * width / sum;
      const d = c.depth;
      c.ty = d < bandTop.length - 1 ? bandTop[d] + (i % rows) * SUBROW * stretch : d * LEVEL;
      place(c, x, w, branch || { id: c.id, x: x + w / 2 });
      x += w;
    });
  };
  let x = -best.width / 2;
  for (const n of roots) {
    const w = best.band.get(n.id);
    n.ty = n.depth < bandTop.length - 1 ? bandTop[n.depth] : n.depth * LEVEL;
    place(n, x, w, null);
    x += w;
  }
}

// Pushes apart the boxes that nodes and their names take, a step ahead. Every
// pair is tried, over flat arrays of the nodes' numbers (quicker to walk than
// the node objects); velocities change in the very order a walk over the
// objects would change them, so the steps are the same.
export function boxCollide() {
  let nodes = [];
  let x, y, vx, vy, room, r;
  const force = () => {
    const n = nodes.length;
    for (let i = 0; i < n; i++) {
      const d = nodes[i];
      x[i] = d.x; y[i] = d.y; vx[i] = d.vx; vy[i] = d.vy; room[i] = d.room; r[i] = d.r;
    }
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        const dx = (x[j] + vx[j]) - (x[i] + vx[i]);
        const across = room[i] + room[j] - Math.abs(dx);
        if (across <= 0) continue;
        const dy = (y[j] + vy[j]) - (y[i] + vy[i]);
        const down = r[i] + r[j] + 32 - Math.abs(dy);
        if (down <= 0) continue;
        if (across < down) {
          const s = (dx || (nodes[i].tx - nodes[j].tx) * -1 || 1) < 0 ? -1 : 1;
          vx[i] -= s * across * 0.35; vx[j] += s * across * 0.35;
        } else {
          const s = (dy || 1) < 0 ? -1 : 1;
          vy[i] -= s * down * 0.35; vy[j] += s * down * 0.35;
        }
      }
    }
    for (let i = 0; i < n; i++) { nodes[i].vx = vx[i]; nodes[i].vy = vy[i]; }
  };
  force.initialize = (ns) => {
    nodes = ns;
    [x, y, vx, vy, room, r] = Array.from({ length: 6 }, () => new Float64Array(ns.length));
  };
  return force;
}

// Each node drifts across toward its parent.
function family() {
  let byId = new Map();
  const force = (alpha) => {
    for (const n of byId.values()) {
      const p = n.parent != null ? byId.get(n.parent) : null;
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

// The simulation that keeps the tidy rows, stopped, from D3's force module
// (`d3`); feedForces gives it the nodes and links to move.
export function layoutForces(d3) {
  return d3.forceSimulation([]).alphaDecay(0.03).stop()
    .force("link", d3.forceLink([]).id((d) => d.id)
      .distance(linkLength).strength((l) => (l.kind === "wait" ? 0.02 : 0.6)))
    .force("charge", d3.forceManyBody().distanceMax(400))
    .force("collide", boxCollide())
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
