// The graph view's drawing: the SVG and its tools, the join of the layout's
// nodes and links to their elements, running the forces, fitting the view,
// dragging, tips and focus.
import { FIT_PNG, STATE_LABEL, motionMs, reducedMotion } from "./constants.js";
import { S } from "./state.js";
import { flat, h, pulse, restartAnimation } from "./dom.js";
import { basename, nodeName } from "./names.js";
import { dot, markUrl, timelineButton } from "./marks.js";
import { FIT_MOST, arrangeRows, feedForces, graphData, layoutForces, pillPath, shapePath, simNodes } from "./layout.js";
import { blockedText, hidden } from "./model.js";
import { setError } from "./feed.js";
import { d3Loaded, setLegendOpen, setTimelineOpen, showDetails } from "./actions.js";
import { attachGraph, drawOthers, dropGhost, othersResized, resetOthers, setOverview, showOthers, switchingSessions, takeOrigin,
  zoomed } from "./others.js";

const FOLLOW_MS = 2600;
const FRAME_TICKS_MS = 6;        // script time a frame may spend on the forces,
const FRAME_TICKS_SHARE = 0.75;  // or this share of the time since the last one,
const FRAME_TICKS_MOST = 4;      // in at most this many steps while the nodes still
const GLIDE_ALPHA = 0.1;         // visibly move (alpha above this), so that they glide
const FIT_KEEP = 0.7;            // while moving, the scale stays down to this share
const FIT_ROOM = 0.9;            // of the fitting one, and is else set to this share
const MOVE = 600;                // a session grown from the others: its node, to its place
const STEP = 140;                // then each generation starts this much later
const SPREAD = 650;              // and takes this long to grow out of its parent
const NAMES_LEAST = 3;           // px: names drawn smaller than this are hidden
const NAME_PX = 11;              // (app.css draws them this big)
const FOOT_GAP = 6;              // px: the tree is drawn this far above the graph's foot

// The graph's own moving state, kept from one drawing to the next: the
// drawing's parts, the simulation and its nodes by id, their rows' grid (what
// arrangeRows keeps), the forces' timer, a growth under way, where the view
// follows, whether the reader moved it, and the last node the page asked to
// see that it went to.
const G = {
  host: null, svg: null, viewport: null, zoom: null, sim: null, nodes: new Map(), grid: null, moved: false, root: null,
  follow: null, focus: null, zoomedOut: false, size: null, dims: null, nodeEls: [], linkEls: [],
  runner: null, growth: null, halos: [], ringed: null, drawnFrom: null, revealed: null,
};

// What the other sessions may use of the graph: its parts as they are now,
// and the moves it allows them. They change nothing else of it.
attachGraph(Object.freeze({
  get host() { return G.host; },
  get svg() { return G.svg; },
  get viewport() { return G.viewport; },
  size: () => svgSize(),
  treeBox: () => treeBox(),
  zoomTo: (transform) => G.svg.call(G.zoom.transform, transform),
  readerMoved: () => readerMoved(),
  stopFollowing: () => { G.follow = null; },
  hideTip: () => hideGraphTip(),
  placeTip: (tip, el) => placeTip(tip, el),
}));

// The SVG's size, and the room its foot (the legend and its buttons, drawn
// over the graph's bottom) takes from its bottom edge up. A redraw reads them
// from the page (`live`: what it just changed may have resized the graph);
// frames take the size last read or observed, so that drawing one never waits
// for the browser to lay the page out.
function svgSize(live = false) {
  if (G.dims && !live) return G.dims;
  const el = G.svg && G.svg.node();
  const foot = G.host && G.host.querySelector(".graph-foot");
  const h = el ? el.clientHeight : 0;
  G.dims = { w: el ? el.clientWidth : 0, h, foot: foot && foot.offsetHeight ? Math.max(0, h - foot.offsetTop) : 0 };
  return G.dims;
}

// The box around the nodes, and with `targets` around their places in the
// tidy rows too.
function treeBox(targets = false) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  const take = (n, x, y) => {
    x0 = Math.min(x0, x - n.room); x1 = Math.max(x1, x + n.room);
    y0 = Math.min(y0, y - n.r - 10); y1 = Math.max(y1, y + n.r + 22);
  };
  for (const n of G.nodes.values()) {
    take(n, n.x, n.y);
    if (targets) take(n, n.tx ?? n.x, n.ty ?? n.y);
  }
  return x0 <= x1 ? { x0, y0, x1, y1 } : null;
}

// How far down the graph the tree may be drawn: to a little above its foot.
const clearHeight = () => { const { h: ht, foot } = svgSize(); return Math.max(ht / 2, ht - foot - FOOT_GAP); };

// Fits the tree in view, centred, or above the foot where centred it would
// reach down to it. While the forces move it (`moving`), the view takes in
// where the nodes are headed as well as where they are, and its scale is kept
// as long as that fits at it and it is not far below the fitting one, else set
// a little below that: the view then mostly pans, as a change of scale makes
// the browser lay every label out anew.
function fitGraph(smooth = false, moving = false) {
  if (!G.svg || (G.moved && !smooth) || switchingSessions() || G.growth) return;
  const { w, h: ht } = svgSize();
  const box = treeBox(moving);
  if (!box || !w || !ht) return;
  const bw = box.x1 - box.x0 + 72;
  const bh = box.y1 - box.y0 + 72;
  const clear = clearHeight();
  // The tree and its margin above it fit above the foot.
  let k = Math.min(FIT_MOST, w / bw, ht / bh, clear / (bh - 36));
  if (moving) {
    const now = d3.zoomTransform(G.svg.node()).k;
    k = now <= k && now >= k * FIT_KEEP ? now : k * FIT_ROOM;
  }
  const cy = Math.min(ht / 2, clear - k * (box.y1 - box.y0) / 2);
  const t = d3.zoomIdentity.translate(w / 2 - k * (box.x0 + box.x1) / 2, cy - k * (box.y0 + box.y1) / 2).scale(k);
  if (smooth && !reducedMotion()) G.svg.transition().duration(500).call(G.zoom.transform, t);
  else G.svg.call(G.zoom.transform, t);
}

// Fit fits the tree to the graph as it is now: what changed the page since
// the size was last read (a heading that wrapped) may have resized it.
function fitPressed() {
  G.moved = false;
  G.follow = null;
  setOverview(false);
  svgSize(true);
  fitGraph(true);
}

function readerMoved() {
  G.moved = true;
  G.follow = null;
}

function buildGraph(host) {
  host.replaceChildren();
  host.classList.remove("tiny-names");
  G.host = host;
  G.nodes = new Map();
  G.grid = null;
  G.nodeEls = [];
  G.linkEls = [];
  G.halos = [];
  G.dims = null;
  G.size = null;
  G.moved = false;
  G.follow = null;
  resetOthers();
  const svg = d3.select(host).append("svg").attr("class", "graph").attr("role", "img")
    .attr("aria-label", "The session’s agents, as a network");
  svg.append("defs").append("marker").attr("id", "wait-arrow").attr("viewBox", "0 0 7 7").attr("refX", 7).attr("refY", 3.5)
    .attr("markerWidth", 7).attr("markerHeight", 7).attr("orient", "auto")
    .append("path").attr("d", "M0,0L7,3.5L0,7Z").attr("class", "arrow");
  G.halos = haloLayers(svg.node());
  const viewport = svg.append("g").attr("class", "viewport");
  viewport.append("g").attr("class", "others");
  viewport.append("g").attr("class", "links");
  viewport.append("g").attr("class", "nodes");
  G.svg = svg;
  G.viewport = viewport;
  // The zoom's extent is the SVG's size as last observed: D3 would otherwise
  // read it from the page on every change of view, laying the page out.
  G.zoom = d3.zoom().scaleExtent([0.1, 3]).extent(() => {
    const { w, h: ht } = svgSize();
    return [[0, 0], [w, ht]];
  }).on("zoom", (event) => {
    viewport.attr("transform", event.transform);
    for (const layer of G.halos) layer.g.setAttribute("transform", event.transform);
    // Names too small to read would only cost painting, thousands of them.
    const tiny = event.transform.k * NAME_PX < NAMES_LEAST;
    if (tiny !== host.classList.contains("tiny-names")) host.classList.toggle("tiny-names", tiny);
    if (event.sourceEvent) readerMoved();
    zoomed(event.transform.k, event.sourceEvent);
  });
  svg.call(G.zoom).on("dblclick.zoom", null);
  G.sim = layoutForces(d3);
  const tools = h("div", { class: "graph-tools" },
    h("button", { type: "button", class: "btn all-sessions", hidden: true, title: "All sessions", "aria-label": "All sessions",
      onclick: () => showOthers() }, "All"),
    h("button", { type: "button", class: "btn fit", title: "Fit this session in view", "aria-label": "Fit this session in view",
      onclick: fitPressed }, h("img", { src: FIT_PNG, width: 20, height: 20, alt: "" })));
  const legend = h("ul", { class: "graph-legend", "aria-label": "Legend", onclick: () => setLegendOpen(false) },
    [["session", "Session"], ["agent", "Agent"], ["command", "Command"], ["tasks", "Tasks done"], ["wait", "Waiting on"]]
      .map(([kind, label]) => h("li", null, legendGlyph(kind), label)));
  const foot = h("div", { class: "graph-foot" },
    h("button", { type: "button", class: "btn legend-show", title: "Show the legend", "aria-label": "Show the legend",
      onclick: () => setLegendOpen(true) }, legendShowIcon()),
    legend,
    timelineButton(() => setTimelineOpen(true)));
  const tip = h("div", { class: "graph-tip", hidden: true, role: "tooltip" });
  host.append(tools, foot, tip);
  if (window.ResizeObserver) {
    // The first size observed fits a new drawing too: it was laid out at the
    // size read as it was drawn, before the page gave the graph its height.
    // So does a change of the foot's, the legend shown or hidden on a phone.
    const observer = new ResizeObserver(() => {
      if (G.svg !== svg) return;
      const { w, h: ht, foot } = svgSize(true);
      const size = `${Math.round(w)}x${Math.round(ht)}-${Math.round(foot)}`;
      if (!w || !ht || size === G.size) return;
      G.size = size;
      othersResized();
      if (!G.moved) fitGraph();
    });
    observer.observe(svg.node());
    observer.observe(foot);
  }
}

function legendGlyph(kind) {
  const box = (kids) => h("svg", { viewBox: "-9 -9 18 18", width: 14, height: 14, "aria-hidden": "true", class: `glyph ${kind}` }, kids);
  if (kind === "tasks") return box(h("path", { d: pillPath(16, 9) }));
  if (kind === "wait") return box(h("path", { d: "M-8,0H6" }));
  return box(h("path", { d: shapePath(kind, 6) }));
}

function legendShowIcon() {
  return h("svg", { viewBox: "0 0 24 24", width: 20, height: 20, "aria-hidden": "true", class: "legend-icon" },
    h("rect", { x: 9, y: 1.5, width: 6, height: 6, rx: 1.2, class: "session" }),
    h("circle", { cx: 19.5, cy: 12, r: 3.2, class: "agent" }),
    h("path", { d: "M12,15.8L15.7,19.5L12,23.2L8.3,19.5Z", class: "command" }),
    h("rect", { x: 0.8, y: 9.8, width: 7.4, height: 4.4, rx: 2.2, class: "tasks" }));
}

// Runs the forces: as many steps each frame as fit in a few milliseconds (or,
// when drawing a big tree makes frames slow, in three quarters of the time
// between them: each frame drawn costs that tree's drawing again), so
// the layout cools in a fraction of the time one step a frame takes, through
// the very same steps. While the nodes still visibly move, a few steps a
// frame at most, so that a small tree, whose steps would all fit in one
// frame, still glides into place. The nodes are drawn once a frame; once the
// forces are spent the view is fitted.
function runForces(alpha) {
  if (alpha != null) G.sim.alpha(alpha);
  if (!G.runner) {
    let last = null;
    G.runner = d3.timer((elapsed) => {
      // While a node is dragged the forces stay warm: a step a frame keeps up
      // with the pointer and leaves the frame to drawing.
      const dragging = G.sim.alphaTarget() > 0;
      stepForces(dragging ? 0 : last == null ? FRAME_TICKS_MS
        : Math.max(FRAME_TICKS_MS, Math.min(50, (elapsed - last) * FRAME_TICKS_SHARE)));
      last = elapsed;
    });
  }
  if (G.host) G.host.classList.add("moving");
}

function stepForces(budget) {
  const sim = G.sim;
  const until = performance.now() + budget;
  let steps = 0;
  do {
    sim.tick();
    steps++;
  } while (sim.alpha() >= sim.alphaMin() && (steps < FRAME_TICKS_MOST || sim.alpha() <= GLIDE_ALPHA) &&
    performance.now() < until);
  tickGraph();
  if (sim.alpha() > 0.03 && !G.moved) fitGraph(false, true);
  if (sim.alpha() < sim.alphaMin()) {
    stopForces();
    fitGraph();
  }
}

export function stopForces() {
  if (G.runner) G.runner.stop();
  G.runner = null;
  if (G.host) G.host.classList.remove("moving");
  drawHalos();
}

// The halos of working agents and of nodes that need you grow and fade, every
// 1.8 s and every 1 s. Animating each halo would have the browser paint the
// whole graph again each frame, the more the more nodes pulse. Instead each
// kind is drawn into layers of their own under the graph, one per step of the
// halo's growth (its scale and opacity at that step of the key frames' ease),
// and only the layers' opacity is animated, each in turn: the browser blends
// the layers without painting anything. While the nodes move the layers hide
// and the nodes' own halos show still (app.css).
const HALO_STEPS = [[0.85, 0.9], [1.05, 0.622], [1.221, 0.386], [1.36, 0.193], [1.46, 0.056]];
const HALO_KINDS = [["working", 1.8], ["input", 1]];

function haloLayers(graph) {
  const layers = [];
  for (const [kind, period] of HALO_KINDS) {
    HALO_STEPS.forEach(([scale, opacity], step) => {
      const path = h("path", { "stroke-width": 4 * scale, "stroke-opacity": opacity });
      const g = h("g", null, path);
      // Each layer is shown most at its own step of the period.
      const delay = ((step - 1) / HALO_STEPS.length - 1) * period;
      graph.before(h("svg", { class: `halos ${kind}`, "aria-hidden": "true", style: { "animation-delay": `${delay.toFixed(3)}s` } }, g));
      layers.push({ kind, scale, g, path });
    });
  }
  return layers;
}

// Draws the pulsing halos where their nodes are (the ringed node's halo is
// its own). Only when the nodes stand still: the layers hide while they move.
function drawHalos() {
  if (!G.halos.length || G.runner) return;
  const rings = { working: [], input: [] };
  for (const n of G.nodes.values()) {
    if (n.id === G.ringed) continue;
    if (n.node.state === "input_required") rings.input.push(n);
    else if (n.node.state === "working" && n.shape === "agent") rings.working.push(n);
  }
  for (const layer of G.halos) {
    const d = rings[layer.kind].map((n) => {
      const r = tenth((n.r + 7) * layer.scale);
      return `M${tenth(n.x - r)},${tenth(n.y)}a${r},${r} 0 1,0 ${tenth(2 * r)},0a${r},${r} 0 1,0 ${tenth(-2 * r)},0`;
    }).join("");
    if (layer.path.drawnAt !== d) { layer.path.drawnAt = d; layer.path.setAttribute("d", d); }
  }
}

// Places are drawn to a tenth of a unit: finer moves show no difference, and a
// node that moved less than that is left alone.
const tenth = (v) => Math.round(v * 10) / 10;
const placeOf = (d) => `translate(${tenth(d.x)},${tenth(d.y)})`;

function linkPath(l) {
  const sx = tenth(l.source.x);
  const sy = tenth(l.source.y);
  const tx = tenth(l.target.x);
  const ty = tenth(l.target.y);
  if (l.kind === "tree") {
    const my = tenth((sy + ty) / 2);
    return `M${sx},${sy}C${sx},${my} ${tx},${my} ${tx},${ty}`;
  }
  const dx = tx - sx;
  const dy = ty - sy;
  const len = Math.hypot(dx, dy) || 1;
  const stop = Math.max(0, len - (l.target.r + 6)) / len;
  return `M${sx},${sy}L${tenth(sx + dx * stop)},${tenth(sy + dy * stop)}`;
}

// Moves the drawn nodes and links to the simulation's places, touching only
// those that moved: each change costs the browser a repaint of what it covers.
// Unless the forces move them, the halos follow.
function tickGraph() {
  drawHalos();
  for (const el of G.nodeEls) {
    const at = placeOf(el.__data__);
    if (el.drawnAt !== at) { el.drawnAt = at; el.setAttribute("transform", at); }
  }
  for (const el of G.linkEls) {
    const d = linkPath(el.__data__);
    if (el.drawnAt !== d) { el.drawnAt = d; el.setAttribute("d", d); }
  }
}

// A new node's parts, made once and copied for each (quicker than building
// every part anew for a big tree).
let graphNodeModel = null;
function newGraphNode() {
  graphNodeModel ||= h("g", { tabindex: 0, role: "button" },
    h("g", { class: "grow", transform: "scale(0.01)" },
      h("circle", { class: "halo" }),
      h("path", { class: "shape" }),
      h("image", { class: "app-mark" }),
      h("text", { class: "label", "text-anchor": "middle" }),
      h("g", { class: "tasks-pill", tabindex: 0, role: "button" },
        h("path"),
        h("path", { class: "check" }),
        h("text", { "text-anchor": "middle" }))));
  return graphNodeModel.cloneNode(true);
}

// The tasks pill's centre, right of the node. Its parts are placed there
// themselves, and a grown node drops its scale: each transform in a node is
// one more piece the browser keeps apart when it paints a moving graph.
const pillX = (d) => d.r + 8 + d.pillW / 2;
// The pill's check mark, 10 across from `left`, drawn in the text's colour
// of either scheme (app.css).
const checkPath = (left) => `M${tenth(left + 1.9)},0.2L${tenth(left + 4.1)},2.3L${tenth(left + 8.1)},-2.2`;
function grown() { this.removeAttribute("transform"); }

let d3Loading = null;
function loadD3() {
  if (window.d3) return Promise.resolve(window.d3);
  if (!d3Loading) {
    const script = document.currentScript || document.querySelector('script[src$="app.js"]');
    const base = script && script.src ? script.src.replace(/[^/]*$/, "") : "/";
    d3Loading = new Promise((resolve, reject) => {
      const tag = h("script", { src: base + "d3.min.js" });
      tag.onload = () => (window.d3 ? resolve(window.d3) : reject(new Error("D3 didn’t load")));
      tag.onerror = () => { d3Loading = null; reject(new Error("D3 didn’t load")); };
      document.head.appendChild(tag);
    });
  }
  return d3Loading;
}

// Draws the tree of `args` (the main view's: the graph, the kept nodes, the
// ringed and the flashed one) into `host`, once D3 is there.
export function renderGraph(host, args) {
  if (!window.d3) {
    if (!host.firstChild) host.appendChild(h("p", { class: "note" }, "Loading the graph…"));
    // Every draw before D3 is loaded waits for it: only the first redraws.
    loadD3().then(() => {
      if (G.host === host) return;
      host.replaceChildren();
      d3Loaded();
    }, (error) => {
      host.replaceChildren(h("p", { class: "note" }, "The graph view couldn’t load. The cards view still works."));
      setError("Couldn't load the graph view: " + error.message);
    });
    return;
  }
  host.classList.toggle("legend-open", S.legendOpen);
  if (!args) return;
  const { graph, keep, ringed, flash } = args;
  const fresh = host !== G.host || G.root !== S.root || !G.svg;
  if (fresh) {
    if (G.growth) G.growth.stop();
    if (G.sim) stopForces();
    buildGraph(host);
    G.root = S.root;
  }
  // A session chosen among the others grows in a new drawing of its own.
  const origin = fresh ? takeOrigin(S.root) : null;
  // A change elsewhere on the page (a folder of the list, the details) leaves
  // the drawing as it is: joining a big tree anew costs the browser its every
  // node's style again. That includes the graph's size, which such a change
  // may alter: the view is then fitted to it (the ResizeObserver above).
  const from = [graph, S.root, S.selected, ringed, flash, S.showDone];
  if (!fresh && G.drawnFrom && from.every((x, i) => Object.is(x, G.drawnFrom[i]))) {
    navigateGraph(G.nodes);
    return;
  }
  G.drawnFrom = from;
  const shape = graphShape(graph, keep);
  const drawn = joinGraph(shape, ringed, flash);
  G.ringed = ringed;
  moveGraph(shape, drawn, fresh, origin);
  drawHalos();
  navigateGraph(shape.nodes);
}

// The drawing's data: the simulation's nodes, kept by id from the last
// drawing, placed in their rows, and the links between them; with whether
// nodes came or went and whether any kept one changed rows.
function graphShape(graph, keep) {
  const rootNode = graph.nodes[S.root];
  const home = basename(rootNode && rootNode.cwd);
  const memo = new Map();
  const data = graphData(graph, S.root, (id) => hidden(graph, id, keep, S, memo));
  const old = G.nodes;
  const { nodes: next, came } = simNodes(graph, data.nodes, old, home);
  const gone = [...old.keys()].some((id) => !next.has(id));
  const rowsBefore = new Map([...next.values()].filter((n) => old.has(n.id)).map((n) => [n.id, n.ty]));
  G.nodes = next;
  const { w, h: ht } = svgSize(true);
  G.grid = arrangeRows([...next.values()], w || 900, ht || 560, ht ? clearHeight() : 560, G.grid);
  const rowsMoved = [...rowsBefore].some(([id, ty]) => next.get(id).ty !== ty);
  const links = data.links.map((l) => ({ ...l, source: next.get(l.source), target: next.get(l.target) }));
  return { nodes: next, links, came, gone, rowsMoved };
}

// Joins the links and the nodes to their elements: new ones fade or grow in,
// gone ones out; every one takes its classes, shape, label and tasks pill.
function joinGraph({ nodes: next, links }, ringed, flash) {
  const duration = motionMs(450);
  const linkSel = G.viewport.select(".links").selectAll("path.link:not(.leaving)").data(links, (l) => l.id);
  linkSel.exit().classed("leaving", true).transition().duration(duration).attr("opacity", 0).remove();
  const allLinks = linkSel.enter().append("path").attr("opacity", 0).call((s) => s.transition().duration(duration).attr("opacity", 1))
    .merge(linkSel);
  allLinks
    .attr("class", (l) => `link ${l.kind}${l.waiting ? " waiting" : ""}${l.target.gridded ? " to-cell" : ""}`)
    .attr("marker-end", (l) => (l.kind === "wait" ? "url(#wait-arrow)" : null))
    .each(function (l) { this.drawnAt = linkPath(l); this.setAttribute("d", this.drawnAt); });
  G.linkEls = allLinks.nodes();

  const nodeSel = G.viewport.select(".nodes").selectAll("g.gnode:not(.leaving)").data([...next.values()], (d) => d.id);
  nodeSel.exit().classed("leaving", true).attr("pointer-events", "none")
    .call((s) => s.select(".grow").transition().duration(duration).attr("transform", "scale(0.01)"))
    .transition().duration(duration).attr("opacity", 0).remove();
  const entered = nodeSel.enter().append(newGraphNode)
    .each(function (d) { this.drawnAt = placeOf(d); this.setAttribute("transform", this.drawnAt); });
  const grow = entered.select(".grow");
  grow.transition().duration(duration).ease(d3.easeBackOut).attr("transform", "scale(1)").on("end", grown);
  entered.call(d3.drag().on("drag", dragged).on("end", dragEnded))
    .on("click", (event, d) => { if (event.defaultPrevented) return; nodeClicked(d.id, event.target.closest(".tasks-pill") ? "Tasks" : null); })
    .on("keydown", (event, d) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      nodeClicked(d.id, event.target.closest(".tasks-pill") ? "Tasks" : null);
    })
    .on("pointerenter", (event, d) => showGraphTip(d, event.target.closest && event.target.closest(".tasks-pill")))
    .on("pointerleave", hideGraphTip)
    .on("focusin", (event, d) => showGraphTip(d, event.target.closest(".tasks-pill")))
    .on("focusout", hideGraphTip);
  const all = entered.merge(nodeSel);
  G.nodeEls = all.nodes();
  all.attr("class", (d) => ["gnode", `k-${d.shape}`, d.node.state, d.id === S.selected && "selected",
    d.id === ringed && "current", d.node.stale && "stale", d.id === flash && "flash", d.dragging && "dragged"].filter(Boolean).join(" "))
    .attr("data-id", (d) => d.id)
    .attr("aria-label", (d) => `${nodeName(d.node)}, ${STATE_LABEL[d.node.state] || d.node.state}`);
  all.select(".halo").attr("r", (d) => d.r + 7);
  all.select(".shape").attr("d", (d) => shapePath(d.shape, d.r));
  all.select(".app-mark").attr("href", (d) => (d.shape === "session" ? markUrl(d.node.provider) : null))
    .attr("display", (d) => (d.shape === "session" ? null : "none"))
    .attr("width", (d) => Math.round(1.25 * d.r)).attr("height", (d) => Math.round(1.25 * d.r))
    .attr("x", (d) => -Math.round(1.25 * d.r) / 2).attr("y", (d) => -Math.round(1.25 * d.r) / 2);
  all.select(".label").attr("y", (d) => d.r + 15).text((d) => d.label);
  all.select(".tasks-pill")
    .attr("display", (d) => (d.tasks ? null : "none"))
    .attr("class", (d) => `tasks-pill${d.tasks && d.node.open_tasks === 0 ? " all-done" : ""}`)
    .attr("aria-label", (d) => (d.tasks ? `Tasks: ${d.tasks.split("/")[0]} of ${d.tasks.split("/")[1]} done` : null))
    .call((p) => p.select("path").attr("d", (d) => pillPath(d.pillW || 1, 18, pillX(d))))
    .call((p) => p.select(".check").attr("d", (d) => checkPath(pillX(d) - d.pillW / 2 + 7)))
    .call((p) => p.select("text").attr("x", (d) => pillX(d) + 7).attr("y", 3.5).text((d) => d.tasks || ""));
  if (flash) {
    const el = all.filter((d) => d.id === flash).node();
    if (el) restartAnimation(el, "flash");
  }
  return { all, allLinks };
}

// Gives the forces the drawing and moves it: at once with reduced motion, as
// the growth of a session chosen among the others, else by running the
// forces when the tree's shape changed (a change of selection or state leaves
// it still).
function moveGraph({ nodes: next, links, came, gone, rowsMoved }, { all, allLinks }, fresh, origin) {
  feedForces(G.sim, [...next.values()], links);
  const reshaped = fresh || came || gone || rowsMoved;
  if (reducedMotion()) {
    stopForces();
    if (reshaped) {
      if (!fresh) G.sim.alpha(came || gone ? 0.7 : Math.max(0.35, G.sim.alpha()));
      for (let i = 0; i < 300; i++) G.sim.tick();
    }
    tickGraph();
    if (origin) { G.moved = false; dropGhost(); }
    fitGraph();
  } else if (origin) {
    growFrom(origin.from, all, allLinks);
  } else if (G.growth) {
    // The growth ends with every node in its place.
  } else if (fresh || came || gone) {
    runForces(0.7);
  } else if (rowsMoved) {
    runForces(Math.max(0.35, G.sim.alpha()));
  }
}

// Takes the view where it was asked to go: to a node the page asked to see
// (the one that needs you, for the list's counter), among the other sessions
// when zoomed out, and out to them once when the address asks.
function navigateGraph(next) {
  if (S.reveal != null && S.reveal !== G.revealed && S.reveal.view === "graph") {
    G.revealed = S.reveal;
    G.focus = S.reveal.id;
  }
  if (G.focus != null && next.has(G.focus) && !G.growth) { const id = G.focus; G.focus = null; focusNode(id); }
  drawOthers();
  if (!G.zoomedOut && new URLSearchParams(location.search).get("zoom") === "out") {
    G.zoomedOut = true;
    if (reducedMotion()) showOthers();
    else setTimeout(showOthers, 1200);
  }
}

// While a node is dragged the nodes take no pointer (the drag follows it
// wherever it goes): the browser then need not look among them for what is
// under the pointer at every move. The dragged one keeps its look.
function dragged(event, d) {
  if (!d.dragging) {
    d.dragging = true;
    readerMoved();
    hideGraphTip();
    G.host.classList.add("dragging");
    this.classList.add("dragged");
    G.sim.alphaTarget(0.3);
    runForces();
  }
  d.fx = event.x;
  d.fy = event.y;
}

function dragEnded(event, d) {
  if (!d.dragging) return;
  d.dragging = false;
  G.host.classList.remove("dragging");
  this.classList.remove("dragged");
  G.sim.alphaTarget(0);
}

function nodeClicked(id, at) {
  hideGraphTip();
  showDetails(id, at);
}

// Centres the view on a node for a while, gliding, and pulses it.
function focusNode(id) {
  const sim = G.nodes.get(id);
  if (!sim || !G.svg) return;
  G.host.scrollIntoView({ block: "nearest" });
  G.moved = true;
  const started = performance.now();
  const follow = {};
  G.follow = follow;
  const el = G.viewport.selectAll("g.gnode").filter((d) => d.id === id).node();
  if (el) pulse(el);
  const step = () => {
    if (G.follow !== follow || !G.svg) return;
    const { w, h: ht } = svgSize();
    const t = d3.zoomTransform(G.svg.node());
    const k = Math.max(t.k, 0.8);
    const elapsed = performance.now() - started;
    const end = elapsed >= FOLLOW_MS + 400;
    const share = end || reducedMotion() ? 1 : 1 - Math.exp(-elapsed / 110);
    const wantX = w / 2 - k * sim.x;
    const wantY = ht / 2 - k * sim.y;
    const next = d3.zoomIdentity.translate(t.x + (wantX - t.x) * share, t.y + (wantY - t.y) * share).scale(t.k + (k - t.k) * share);
    G.svg.call(G.zoom.transform, next);
    if (end) { G.follow = null; return; }
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

function hideGraphTip() {
  const tip = G.host && G.host.querySelector(".graph-tip");
  if (tip) tip.hidden = true;
}

function showGraphTip(d, onPill) {
  const tip = G.host && G.host.querySelector(".graph-tip");
  if (!tip || d.dragging) return;
  const node = d.node;
  const total = (node.tasks || []).length;
  const done = total - (node.open_tasks || 0);
  let kids;
  if (onPill && total) {
    const going = node.tasks.filter((t) => t.status === "in_progress").slice(0, 3);
    kids = [h("div", { class: "tip-head" }, `Tasks · ${done} of ${total} done`), h("div", null, nodeName(node)),
      going.map((t) => h("div", null, "▸ " + (t.active_text || t.text || ""))), h("div", { class: "tip-hint" }, "Click to see them all")];
  } else {
    let kind;
    if (d.shape === "command") kind = "Command (kestrune run)";
    else if (node.kind === "session") kind = node.parent ? "Session it started" : "Session";
    else kind = (node.agent_type || "Agent") + (node.background ? " (background)" : "");
    kids = [h("div", { class: "tip-head" }, dot(node.state), nodeName(node)),
      h("div", { class: "tip-meta" }, `${kind} · ${STATE_LABEL[node.state] || node.state}${node.stale ? " · no events for a while" : ""}`),
      node.purpose ? h("div", null, node.purpose) : null,
      node.state === "input_required" ? h("div", { class: "needs" }, "Needs you: " + (node.attention || "waiting for input"))
        : node.headline ? h("div", null, node.headline) : null,
      node.blocked ? h("div", null, blockedText(S.shown || S.live, node.blocked)) : null,
      total ? h("div", null, `${done} of ${total} tasks done`) : null,
      h("div", { class: "tip-hint" }, "Click for everything about it")];
  }
  tip.replaceChildren(...flat(kids));
  tip.hidden = false;
  placeTip(tip, G.viewport.selectAll("g.gnode").filter((x) => x === d).node());
}

// Beside the node's own parts: right, left, below or above, whichever fits.
function placeTip(tip, el) {
  const host = G.host.getBoundingClientRect();
  const tw = tip.offsetWidth;
  const th = tip.offsetHeight;
  if (!el) { tip.style.setProperty("left", "8px"); tip.style.setProperty("top", "8px"); return; }
  const parts = [el.querySelector(".shape"), el.querySelector(".label"), el.querySelector(".tasks-pill:not([display])")].filter(Boolean);
  const boxes = parts.map((p) => p.getBoundingClientRect());
  const box = {
    left: Math.min(...boxes.map((b) => b.left)) - host.left, right: Math.max(...boxes.map((b) => b.right)) - host.left,
    top: Math.min(...boxes.map((b) => b.top)) - host.top, bottom: Math.max(...boxes.map((b) => b.bottom)) - host.top,
  };
  const cx = (box.left + box.right) / 2 - tw / 2;
  const cy = (box.top + box.bottom) / 2 - th / 2;
  const tries = [[box.right + 10, cy], [box.left - 10 - tw, cy], [cx, box.bottom + 10], [cx, box.top - 10 - th]];
  const clampX = (x) => Math.max(8, Math.min(x, host.width - 8 - tw));
  const clampY = (y) => Math.max(8, Math.min(y, host.height - 8 - th));
  let best = null;
  for (const [i, [x, y]] of tries.entries()) {
    const along = i < 2 ? [x, clampY(y)] : [clampX(x), y];
    const outside = Math.max(0, 8 - along[0]) + Math.max(0, along[0] + tw - host.width + 8) +
      Math.max(0, 8 - along[1]) + Math.max(0, along[1] + th - host.height + 8);
    if (!best || outside < best.outside) best = { at: along, outside };
    if (!outside) break;
  }
  tip.style.setProperty("left", `${Math.round(best.at[0])}px`);
  tip.style.setProperty("top", `${Math.round(best.at[1])}px`);
}

// A session chosen among the others grows out of where it was: its node moves
// to its place, then each generation spreads out of its parent in turn.
function growFrom(from, nodeSel, linkSel) {
  const root = G.nodes.get(S.root);
  const { w, h: ht } = svgSize();
  if (!from || !root || !w || !ht) { dropGhost(); G.moved = false; runForces(0.7); return; }
  stopForces();
  for (let i = 0; i < 300; i++) G.sim.tick();
  G.moved = false;
  fitGraph();
  const end = new Map([...G.nodes.values()].map((n) => [n.id, { x: n.x, y: n.y }]));
  const t = d3.zoomTransform(G.svg.node());
  const start = { x: t.invertX(from.cx), y: t.invertY(from.cy), k: from.r / (root.r * t.k) };
  const deepest = Math.max(0, ...[...G.nodes.values()].map((n) => n.depth));
  const total = MOVE + Math.max(0, deepest - 1) * STEP + (deepest > 0 ? SPREAD : 0);
  const startOf = (depth) => (depth ? MOVE + (depth - 1) * STEP : 0);
  const ease = d3.easeCubicInOut;
  const rootShape = nodeSel.filter((d) => d.id === root.id).select(".shape");
  const own = rootShape.node() ? getComputedStyle(rootShape.node()) : null;
  const fill = own ? d3.interpolateRgb(from.fill, own.fill) : null;
  const stroke = own ? d3.interpolateRgb(from.stroke, own.stroke) : null;
  const grows = nodeSel.select(".grow").interrupt();
  linkSel.interrupt().attr("opacity", 0);
  const frame = (elapsed) => {
    for (const n of G.nodes.values()) {
      const e = end.get(n.id);
      if (!e) continue;
      if (n === root) {
        const p = ease(Math.min(1, elapsed / MOVE));
        n.x = start.x + (e.x - start.x) * p;
        n.y = start.y + (e.y - start.y) * p;
        n.grown = start.k + (1 - start.k) * p;
        continue;
      }
      const p = ease(Math.max(0, Math.min(1, (elapsed - startOf(n.depth)) / SPREAD)));
      const parent = G.nodes.get(n.parent);
      const pe = parent && end.get(parent.id);
      if (parent && pe) {
        n.x = parent.x + (e.x - pe.x) * p;
        n.y = parent.y + (e.y - pe.y) * p;
      } else {
        n.x = e.x;
        n.y = e.y;
      }
      n.grown = 0.01 + 0.99 * p;
    }
    grows.attr("transform", (d) => `scale(${d.grown ?? 1})`);
    if (fill) {
      const p = ease(Math.min(1, elapsed / MOVE));
      rootShape.style("fill", fill(p)).style("stroke", stroke(p));
    }
    linkSel.attr("opacity", (l) => Math.max(0, Math.min(1, (elapsed - startOf(l.target.depth)) / (SPREAD / 2))));
    tickGraph();
  };
  frame(0);
  dropGhost();
  const done = () => {
    timer.stop();
    G.growth = null;
    for (const n of G.nodes.values()) {
      const e = end.get(n.id);
      if (e) { n.x = e.x; n.y = e.y; }
      n.vx = 0; n.vy = 0;
      delete n.grown;
    }
    grows.each(grown);
    rootShape.style("fill", null).style("stroke", null);
    linkSel.attr("opacity", 1);
    tickGraph();
    if (G.focus != null && G.nodes.has(G.focus)) { const id = G.focus; G.focus = null; focusNode(id); }
  };
  const timer = d3.timer((elapsed) => { if (elapsed >= total) done(); else frame(elapsed); });
  G.growth = { stop: done };
}
