// The graph view's other sessions, zoomed out, and going to one of them.
// The graph gives them its parts and a few moves (attachGraph); their own
// state is theirs alone.
import { STATE_LABEL, motionMs, reducedMotion } from "./constants.js";
import { S } from "./state.js";
import { SVG_NS, cutToFit, flat, h, textMeasurer } from "./dom.js";
import { appName, basename, nodeName, nodeOf, plural } from "./names.js";
import { ago } from "./times.js";
import { dot } from "./marks.js";
import { shapePath } from "./layout.js";
import { sessionLook, sessionStatus } from "./model.js";
import { listed } from "./feed.js";
import { chooseOther } from "./actions.js";

const OVERVIEW_IN = 0.36;  // zoomed out this far, the other sessions show
const OVERVIEW_OUT = 0.5;  // zoomed back in past this, they go
// Their fading in runs apart from their moves: a zoom moves them anew (and
// cuts a move short), and that never leaves one part-way faded in.
const FADE_IN = "fade-in";

// Whether they show, where they go, the zoom's last scale, a switch to one
// under way, those that needed you at the last look, the chosen one and
// where it was as it was left, and its copy over the page.
const O = {
  overview: false, placed: null, lastK: 1, switching: false, needing: new Set(), origin: null, ghost: null, ghostTimer: null,
};

// The graph, as it lets them use it.
let graph = null;
export function attachGraph(api) { graph = api; }

// A new drawing: none show.
export function resetOthers() {
  O.overview = false;
  O.placed = null;
  O.lastK = 1;
}

export const switchingSessions = () => O.switching;

// The session chosen among them, once, if it is `id`: `from`, where it was
// as it was left (or null).
export function takeOrigin(id) {
  const origin = O.origin;
  O.origin = null;
  return origin && origin.id === id ? origin : null;
}

// A change of the zoom's scale `k`, by the reader when `source` is an event.
export function zoomed(k, source) {
  updateOverview(k, source);
  O.lastK = k;
}

// The graph changed size: they are placed anew.
export function othersResized() {
  if (!O.overview) return;
  O.placed = null;
  drawOthers();
}

function otherSessions() {
  const doc = S.live;
  return listed(doc).filter((id) => id !== S.root).map((id) => doc.sessions[id]);
}

function onTree(event) {
  if (!event || !graph.svg) return true;
  const point = event.touches && event.touches.length
    ? [...event.touches].reduce((p, t) => [p[0] + t.clientX / event.touches.length, p[1] + t.clientY / event.touches.length], [0, 0])
    : event.clientX != null ? [event.clientX, event.clientY] : null;
  if (!point) return true;
  const box = graph.treeBox();
  if (!box) return true;
  const t = d3.zoomTransform(graph.svg.node());
  const r = graph.svg.node().getBoundingClientRect();
  const x = point[0] - r.left;
  const y = point[1] - r.top;
  return x >= t.applyX(box.x0) - 40 && x <= t.applyX(box.x1) + 40 && y >= t.applyY(box.y0) - 40 && y <= t.applyY(box.y1) + 40;
}

function updateOverview(k, source) {
  if (O.switching) return;
  if (!O.overview) {
    if (source && k <= OVERVIEW_IN) setOverview(true);
  } else if (k >= OVERVIEW_OUT && k > O.lastK && !(source && !onTree(source))) {
    setOverview(false);
  } else if (O.overview) {
    drawOthers();
  }
}

export function setOverview(on) {
  if (O.overview === on) return;
  O.overview = on;
  O.placed = null;
  if (graph.host) graph.host.classList.toggle("overview", on);
  drawOthers();
}

export function showOthers() {
  if (!graph.svg) return;
  graph.readerMoved();
  const { w, h: ht } = graph.size();
  const box = graph.treeBox();
  const tw = box ? box.x1 - box.x0 : 1;
  const th = box ? box.y1 - box.y0 : 1;
  const k = Math.max(0.1, Math.min(OVERVIEW_IN, w / 4 / tw, ht / 4 / th));
  const cx = box ? (box.x0 + box.x1) / 2 : 0;
  const cy = box ? (box.y0 + box.y1) / 2 : 0;
  graph.zoomTo(d3.zoomIdentity.translate(w / 2 - k * cx, ht / 2 - k * cy).scale(k));
  setOverview(true);
}

// Where the other sessions go, in screen pixels, around the tree.
function othersLayout(sessions) {
  let { w, h: ht } = graph.size();
  if (!w || !ht) { w = 800; ht = 600; }
  const t = d3.zoomTransform(graph.svg.node());
  const box = graph.treeBox();
  const clear = box
    ? { x0: t.applyX(box.x0) - 16, x1: t.applyX(box.x1) + 16, y0: t.applyY(box.y0) - 16, y1: t.applyY(box.y1) + 16 }
    : { x0: w / 2 - 60, x1: w / 2 + 60, y0: ht / 2 - 60, y1: ht / 2 + 60 };
  const top = 52;
  const room = ht - top - 16;
  let cells = [];
  let cw = 0;
  let ch = 0;
  for (let cols = 2; cols <= 16; cols++) {
    cw = w / cols;
    const rows = Math.max(1, Math.floor(room / Math.max(72, 0.62 * cw)));
    ch = room / rows;
    cells = [];
    for (let r = 0; r < rows; r++) {
      for (let c = 0; c < cols; c++) {
        const x0 = c * cw;
        const y0 = top + r * ch;
        if (x0 < clear.x1 && x0 + cw > clear.x0 && y0 < clear.y1 && y0 + ch > clear.y0) continue;
        cells.push({ x: x0 + cw / 2, y: y0 + ch / 2 });
      }
    }
    if (cells.length >= sessions.length) break;
  }
  const far = Math.hypot(w, ht) / 2 + 120;
  const places = new Map();
  sessions.forEach((s, i) => {
    const cell = cells.length ? cells[Math.min(cells.length - 1, Math.floor((i + 0.5) * cells.length / sessions.length))]
      : { x: w / 2, y: ht / 2 };
    const dx = cell.x - w / 2;
    const dy = cell.y - ht / 2;
    const len = Math.hypot(dx, dy);
    const out = len ? [w / 2 + dx / len * far, ht / 2 + dy / len * far] : [w / 2, ht / 2 - far];
    places.set(s.id, { screen: [cell.x, cell.y], out, w: cw, h: ch });
  });
  return { ids: sessions.map((s) => s.id).join("\u0000"), places };
}

// How wide text is drawn in the font of `el`, in px.
function measurerOf(el) {
  const c = getComputedStyle(el);
  return textMeasurer(`${c.fontStyle} ${c.fontWeight} ${c.fontSize} ${c.fontFamily}`);
}

// `text` cut at its end with "…" to fit `width` px.
const cutEnd = (text, width, measure) => cutToFit(text, width, measure, (keep) => text.slice(0, keep).trimEnd() + "…");

// `text` cut in its middle to fit `width` px, keeping more of its end than of its start.
const cutMiddle = (text, width, measure) => cutToFit(text, width, measure, (keep) => {
  const head = Math.ceil(keep * 0.4);
  return text.slice(0, head).trimEnd() + "…" + text.slice(text.length - (keep - head)).trimStart();
});

// The end of each of `paths` (folders) that tells it from the others: as few
// of its last parts as do.
function folderEnds(paths) {
  const parts = paths.map((path) => String(path || "").split(/[\\/]/).filter(Boolean));
  const most = Math.max(1, ...parts.map((p) => p.length));
  let ends = [];
  for (let n = 1; n <= most; n++) {
    ends = parts.map((p) => p.slice(-n).join("/"));
    if (new Set(ends).size === ends.length) break;
  }
  return ends;
}

// The names of `sessions` as their cells show them, `width` px wide: each
// cut at its end. Where cut names would read the same, each of those shows
// what tells it apart: its name cut in the middle to keep the name's end,
// else its folder before its name.
function othersLabels(sessions, home, width, measure) {
  const names = new Map(sessions.map((s) => [s.id, othersName(s, home)]));
  const labels = new Map(sessions.map((s) => [s.id, cutEnd(names.get(s.id), width, measure)]));
  const alike = new Map();
  for (const s of sessions) {
    const label = labels.get(s.id);
    if (!alike.has(label)) alike.set(label, []);
    alike.get(label).push(s);
  }
  for (const group of alike.values()) {
    if (group.length < 2) continue;
    const ends = folderEnds(group.map((s) => s.cwd));
    const withFolder = group.map((s, i) => {
      const name = names.get(s.id);
      const folder = basename(s.cwd);
      if (!ends[i] || name === folder) return ends[i] || name;
      return `${ends[i]}: ${folder && name.startsWith(`${folder}: `) ? name.slice(folder.length + 2) : name}`;
    });
    const ways = [
      group.map((s) => labels.get(s.id)),
      group.map((s) => cutMiddle(names.get(s.id), width, measure)),
      withFolder.map((text) => cutEnd(text, width, measure)),
    ];
    // The first way that tells most of them apart.
    let best = ways[0];
    for (const way of ways.slice(1)) if (new Set(way).size > new Set(best).size) best = way;
    group.forEach((s, i) => labels.set(s.id, best[i]));
  }
  return labels;
}

export function drawOthers() {
  if (!window.d3 || !graph.svg || O.switching) return;
  const others = S.live ? otherSessions() : [];
  renderAllButton(others);
  const shown = O.overview ? others : [];
  const ids = shown.map((s) => s.id).join("\u0000");
  if (!O.placed || O.placed.ids !== ids) O.placed = othersLayout(shown);
  const t = d3.zoomTransform(graph.svg.node());
  const inGraph = ([x, y]) => [t.invertX(x), t.invertY(y)];
  const at = (p) => `translate(${inGraph(p).join(",")}) scale(${1 / t.k})`;
  const duration = motionMs(500);
  const home = basename((nodeOf(S.live, S.root) || (S.live.sessions || {})[S.root] || {}).cwd);
  const sel = graph.viewport.select(".others").selectAll("g.onode:not(.leaving)").data(shown, (s) => s.id);
  sel.exit().classed("leaving", true).attr("pointer-events", "none").interrupt(FADE_IN)
    .transition().delay((d, i) => i * 25).duration(motionMs(600)).ease(d3.easeBackIn.overshoot(1.3))
    .attr("transform", (d) => at((O.placed.places.get(d.id) || { out: [0, 0] }).out || [0, 0])).attr("opacity", 0).remove();
  const entered = sel.enter().append("g").attr("tabindex", 0).attr("role", "button").attr("opacity", 0)
    .attr("transform", (d) => at(O.placed.places.get(d.id).out));
  entered.append("rect").attr("class", "hit").attr("rx", 10);
  entered.append("circle").attr("class", "halo").attr("r", 22).attr("cy", -12);
  entered.append("path").attr("class", "shape").attr("transform", "translate(0,-12)").attr("d", shapePath("session", 15));
  entered.append("text").attr("class", "oname").attr("text-anchor", "middle").attr("y", 20);
  entered.append("text").attr("class", "ostatus").attr("text-anchor", "middle").attr("y", 36);
  entered.transition().delay((d, i) => i * 45).duration(motionMs(900)).ease(d3.easeBackOut.overshoot(1.1))
    .attr("transform", (d) => at(O.placed.places.get(d.id).screen));
  entered.transition(FADE_IN).delay((d, i) => i * 45).duration(motionMs(900)).ease(d3.easeBackOut.overshoot(1.1))
    .attr("opacity", 1);
  sel.transition().duration(duration).attr("transform", (d) => at(O.placed.places.get(d.id).screen));
  entered.on("click", (event, d) => goToSession(d.id))
    .on("keydown", (event, d) => { if (event.key === "Enter" || event.key === " ") { event.preventDefault(); goToSession(d.id); } })
    .on("pointerenter focusin", (event, d) => showOtherTip(d, event.currentTarget))
    .on("pointerleave focusout", graph.hideTip);
  const all = entered.merge(sel);
  all.attr("class", (d) => `onode ${sessionLook(d)}${d.needs_you ? " needs-you" : ""}`)
    .attr("data-id", (d) => d.id)
    .attr("aria-label", (d) => `${othersName(d, home)}: ${sessionStatus(d).text}. Show it.`);
  const room = O.placed.places.size ? O.placed.places.values().next().value.w - 14 : 0;
  const nameFont = all.select(".oname").node();
  const statusFont = all.select(".ostatus").node();
  const labels = nameFont ? othersLabels(shown, home, room, measurerOf(nameFont)) : new Map();
  const measureStatus = statusFont ? measurerOf(statusFont) : null;
  all.each(function (d) {
    const p = O.placed.places.get(d.id);
    const g = d3.select(this);
    g.select(".hit").attr("x", -p.w / 2 + 4).attr("y", -p.h / 2 + 4).attr("width", Math.max(0, p.w - 8)).attr("height", Math.max(0, p.h - 8));
    g.select(".oname").text(labels.get(d.id));
    g.select(".ostatus").text(cutEnd(d.needs_you ? "Needs you" : STATE_LABEL[sessionLook(d)] || sessionLook(d), p.w - 14, measureStatus));
  });
}

function othersName(session, home) {
  return session.title && basename(session.cwd) === home ? session.title : nodeName(session);
}

function renderAllButton(others) {
  const button = graph.host && graph.host.querySelector(".all-sessions");
  if (!button) return;
  const needing = others.filter((s) => s.needs_you);
  button.hidden = !others.length;
  button.classList.toggle("needs-you", needing.length > 0);
  const title = !needing.length ? "All sessions"
    : needing.length === 1 ? "All sessions: another needs you" : `All sessions: ${needing.length} others need you`;
  button.title = title;
  button.setAttribute("aria-label", title);
  const now = new Set(needing.map((s) => s.id));
  if ([...now].some((id) => !O.needing.has(id))) {
    button.classList.remove("bump");
    void button.offsetWidth;
    button.classList.add("bump");
    clearTimeout(button.bumpTimer);
    button.bumpTimer = setTimeout(() => button.classList.remove("bump"), 2000);
  }
  O.needing = now;
}

function showOtherTip(session, el) {
  const tip = graph.host.querySelector(".graph-tip");
  const status = sessionStatus(session);
  const tasks = session.tasks || 0;
  const meta = [appName(session.provider), session.agents ? plural(session.agents, "agent") : "",
    tasks ? `tasks ${tasks - (session.open_tasks || 0)}/${tasks}` : "", ago(session.last_event_at)].filter(Boolean).join(" · ");
  tip.replaceChildren(...flat([h("div", { class: "tip-head" }, dot(sessionLook(session)), nodeName(session)),
    h("div", { class: session.needs_you ? "needs" : null }, status.text), h("div", { class: "tip-meta" }, meta),
    h("div", { class: "tip-hint" }, "Click to show it")]));
  tip.hidden = false;
  graph.placeTip(tip, null);
  const host = graph.host.getBoundingClientRect();
  const r = el.getBoundingClientRect();
  tip.style.setProperty("left", `${Math.round(Math.max(8, Math.min(r.right - host.left + 10, host.width - 8 - tip.offsetWidth)))}px`);
  tip.style.setProperty("top", `${Math.round(Math.max(8, Math.min(r.top - host.top, host.height - 8 - tip.offsetHeight)))}px`);
}

// Zooms into a session among the others while the rest fade, then shows it.
function goToSession(id) {
  if (O.switching) return;
  O.switching = true;
  graph.stopFollowing();
  graph.hideTip();
  const fade = motionMs(250);
  const chosen = graph.viewport.selectAll("g.onode").filter((d) => d.id === id);
  graph.viewport.selectAll("g.onode").filter((d) => d.id !== id).interrupt(FADE_IN).transition().duration(fade).attr("opacity", 0);
  graph.viewport.selectAll(".nodes, .links").transition().duration(fade).attr("opacity", 0);
  const done = () => {
    O.switching = false;
    O.overview = false;
    O.placed = null;
    if (graph.host) graph.host.classList.remove("overview");
    graph.viewport.selectAll(".nodes, .links").interrupt().attr("opacity", null);
    O.origin = { id, from: placeOf(chosen.node()) };
    showGhost(chosen.node());
    graph.viewport.select(".others").selectAll("*").remove();
    chooseOther(id);
  };
  const { w, h: ht } = graph.size();
  if (reducedMotion() || !w || !ht) { done(); return; }
  const t = d3.zoomTransform(graph.svg.node());
  chosen.transition().duration(550).ease(d3.easeCubicInOut)
    .attr("transform", `translate(${t.invertX(w / 2)},${t.invertY(ht / 2)}) scale(${2.2 / t.k})`)
    .on("end", done).on("interrupt", done);
}

// Where the chosen session is on screen as it is left: its square's centre
// and half its width, and its colours.
function placeOf(el) {
  const shape = el && el.querySelector(".shape");
  if (!shape || !graph.svg) return null;
  const box = shape.getBoundingClientRect();
  const svg = graph.svg.node().getBoundingClientRect();
  const style = getComputedStyle(shape);
  return { cx: box.left + box.width / 2 - svg.left, cy: box.top + box.height / 2 - svg.top, r: box.width / 2,
    fill: style.fill, stroke: style.stroke };
}

// A still copy of the chosen session over the page, exactly where it is in the
// graph, so that nothing flickers while the graph is drawn anew.
function showGhost(el) {
  dropGhost(true);
  if (!el || !graph.svg) return;
  const box = graph.svg.node().getBoundingClientRect();
  const ghost = document.createElementNS(SVG_NS, "svg");
  ghost.setAttribute("class", "graph-ghost");
  ghost.setAttribute("aria-hidden", "true");
  for (const [k, v] of [["left", box.left], ["top", box.top], ["width", box.width], ["height", box.height]]) ghost.style.setProperty(k, `${v}px`);
  const g = document.createElementNS(SVG_NS, "g");
  g.setAttribute("transform", String(d3.zoomTransform(graph.svg.node())));
  g.appendChild(el.cloneNode(true));
  ghost.appendChild(g);
  document.body.appendChild(ghost);
  O.ghost = ghost;
  clearTimeout(O.ghostTimer);
  O.ghostTimer = setTimeout(() => dropGhost(), 3000);
}

// Fades the copy out, or takes it away at once.
export function dropGhost(now = false) {
  const ghost = O.ghost;
  clearTimeout(O.ghostTimer);
  O.ghost = null;
  if (!ghost) return;
  if (now || reducedMotion()) { ghost.remove(); return; }
  d3.select(ghost).transition().duration(300).style("opacity", 0).remove();
}
