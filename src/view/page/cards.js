// The main view: the shown session's heading and its tree as cards.
import { DARK, NARROW, WIDE, matches } from "./constants.js";
import { S } from "./state.js";
import { $, clean, flat, h, keepAsIs, placeKept, pulse, redraw, restartAnimation } from "./dom.js";
import { appName, nodeName, nodeOf, short } from "./names.js";
import { clock, serverNow } from "./times.js";
import { dot, statePill, timelineButton } from "./marks.js";
import { blockedText, hidden, hiddenCount, known } from "./model.js";
import { fetchesImages, imageUrl } from "./source.js";
import { chooseView, openModal, saveImage, selectNode, setTimelineOpen } from "./actions.js";
import { bringIntoView, drawnAgain } from "./reach.js";

// Cards drawn last time, by node id, with what they showed: a card whose
// face is unchanged is kept as it is on the next redraw.
let drawnCards = new Map();
let nextCards = new Map();
let drawnBranches = new Map();
let nextBranches = new Map();
// How many cards the last redraw drew anew, not kept as they were.
let freshCards = 0;

// What node's card shows, and all it shows: the card is drawn from this alone.
function cardFace(graph, node, marks) {
  const id = node.id;
  const tasks = node.tasks || [];
  return {
    id,
    state: node.state,
    selected: id === S.selected,
    ringed: id === marks.ringed,
    flash: id === marks.flash,
    name: id === S.root && node.kind === "session" && !node.title ? "Session" : nodeName(node),
    background: !!node.background,
    stale: !!node.stale,
    purpose: (node.kind === "agent" || node.parent) && node.purpose ? node.purpose : null,
    needs: node.state === "input_required" ? "Needs you: " + (node.attention || "waiting for input") : null,
    headline: node.headline || null,
    blocked: node.blocked ? blockedText(graph, node.blocked) : null,
    tasks: tasks.length,
    done: tasks.length - (node.open_tasks || 0),
  };
}

function sameFace(a, b) {
  for (const key in a) if (!Object.is(a[key], b[key])) return false;
  return true;
}

function card(graph, node, marks) {
  const face = cardFace(graph, node, marks);
  const last = drawnCards.get(node.id);
  nextCards.set(node.id, face);
  if (last && sameFace(face, last.face) && last.el.isConnected) return keepAsIs(last.el);
  freshCards++;
  return drawCard(face);
}

// A card is a copy of the first card of its shape (its state and which of its
// parts it has), its texts and marks then filled in: a big session draws
// thousands, and a copy is made much quicker than its parts one by one.
const shapes = new Map();

function drawCard(face) {
  const { id, tasks, done } = face;
  const classes = ["node", face.state, face.selected && "selected", face.ringed && "current", face.flash && "flash"]
    .filter(Boolean).join(" ");
  const key = [face.state, face.background, face.stale, !!face.purpose, face.needs ? "needs" : !!face.headline, !!face.blocked, !!tasks]
    .join(" ");
  if (!shapes.has(key)) shapes.set(key, cardShape(face));
  const { parts, places } = shapes.get(key);
  const el = h("button", { type: "button", class: classes, "data-id": id, onclick: () => cardChosen(id) }, parts.cloneNode(true));
  const at = (path) => path.reduce((node, i) => node.childNodes[i], el);
  at(places.name).data = clean(face.name);
  if (places.purpose) at(places.purpose).data = clean(face.purpose);
  if (places.said) at(places.said).data = clean(face.needs || face.headline);
  if (places.blocked) at(places.blocked).data = clean(face.blocked);
  if (places.progress) {
    at(places.progress).setAttribute("title", `${done} of ${tasks} tasks done`);
    at(places.count).data = `${done}/${tasks}`;
    at(places.fill).style.setProperty("width", `${Math.round(done / tasks * 100)}%`);
  }
  return el;
}

// A card's parts, their texts left empty, and the places of what a card
// fills in: each the path of child indexes that leads to it from the card
// (null for a part the shape hasn't).
function cardShape(face) {
  const name = h("span", { class: "card-name", dir: "auto" }, "");
  const purpose = face.purpose ? h("span", { class: "purpose", dir: "auto" }, "") : null;
  const said = face.needs ? h("span", { class: "needs" }, "")
    : face.headline ? h("span", { class: "headline", dir: "auto" }, "") : null;
  const blocked = face.blocked ? h("span", { class: "blocked" }, h("span", { class: "spinner", "aria-hidden": "true" }), "") : null;
  const count = face.tasks ? h("span", { class: "count" }, "") : null;
  const fill = face.tasks ? h("span", { class: "fill" }) : null;
  const progress = face.tasks ? h("span", { class: "progress" }, count, h("span", { class: "bar" }, fill)) : null;
  const parts = document.createDocumentFragment();
  parts.append(...flat([
    h("span", { class: "card-head" },
      dot(face.state),
      name,
      statePill(face.state),
      face.background ? h("span", { class: "chip" }, "background") : null,
      face.stale ? h("span", { class: "chip warn", title: "No events for a while; it may have crashed" }, "stale?") : null),
    purpose, said, blocked, progress]));
  const pathOf = (node) => {
    if (!node) return null;
    const path = [];
    for (; node !== parts; node = node.parentNode) path.unshift(Array.prototype.indexOf.call(node.parentNode.childNodes, node));
    return path;
  };
  return {
    parts,
    places: {
      name: pathOf(name.firstChild), purpose: pathOf(purpose && purpose.firstChild), said: pathOf(said && said.firstChild),
      blocked: pathOf(blocked && blocked.lastChild), progress: pathOf(progress), count: pathOf(count && count.firstChild),
      fill: pathOf(fill),
    },
  };
}

// Depth first from the root, each node once. A branch whose card and whole
// subtree are unchanged is kept as it is.
function branch(graph, id, keep, drawn, marks, memo) {
  drawn.add(id);
  const node = graph.nodes[id];
  const kids = [];
  const ids = [];
  for (const child of node.children || []) {
    if (!graph.nodes[child] || drawn.has(child) || hidden(graph, child, keep, S, memo)) continue;
    kids.push(branch(graph, child, keep, drawn, marks, memo));
    ids.push(child);
  }
  const face = card(graph, node, marks);
  const order = ids.join("\u0000");
  nextBranches.set(id, order);
  const last = drawnBranches.get(id);
  if (face.kept && kids.every((kid) => kid.kept) && last && last.order === order && last.el.isConnected) {
    return keepAsIs(last.el);
  }
  return h("div", { class: "branch", "data-id": id }, face,
    kids.length ? h("div", { class: kids.length > GROUP ? "children grouped" : "children" }, groups(kids)) : null);
}

// A long row of siblings goes in groups, each laid out only while in view: a
// box of its own for each of thousands would cost more to watch than to lay out.
const GROUP = 20;
const CARD_PX = 72;   // a card's height, about, until it is drawn
function groups(kids) {
  if (kids.length <= GROUP) return kids;
  const out = [];
  for (let i = 0; i < kids.length; i += GROUP) {
    const some = kids.slice(i, i + GROUP);
    out.push(h("div", { class: "group", style: { "contain-intrinsic-size": `auto ${some.length * CARD_PX}px` } }, some));
  }
  return out;
}

// On a wide screen or a phone a card selects its node; between the two it
// opens the details dialog.
function cardChosen(id) {
  if (matches(WIDE) || matches(NARROW)) selectNode(id);
  else openModal(id);
}

function emptyBox(heading, ...kids) {
  return h("div", { class: "empty" }, h("h2", null, heading), kids);
}

// What the graph view is to draw, as the main view last worked it out.
let graphArgs = null;

function mainView() {
  const live = S.live;
  const shown = S.shown || live;
  if (!live) return [];
  const sessions = Object.keys(live.sessions || {});
  if (!sessions.length) {
    return [emptyBox("No sessions recorded yet",
      h("p", null, "Install the hooks, then start a new Claude Code session. It will appear here as soon as it starts."),
      h("pre", null, h("code", null, "kestrune install claude-code")),
      S.info && S.info.where ? h("p", null, "Watching ", h("code", null, S.info.where)) : null)];
  }
  if (S.root == null) {
    return [emptyBox(S.showDone ? "Nothing in the last 24 hours" : "Nothing running in the last 24 hours",
      h("p", null, S.showDone ? "Tick “Older” in the sessions list to see earlier sessions."
        : "Tick “Completed” or “Older” in the sessions list to see more sessions."))];
  }
  if (!known(live, S.root)) return [h("p", { class: "note loading" }, "Loading…")];

  const past = !S.following && S.stops.length > 0;
  const stop = S.stops[S.pos];
  const liveNode = nodeOf(live, S.root) || (live.sessions && live.sessions[S.root]);
  const rootNode = shown && shown.nodes && shown.nodes[S.root];
  const state = (rootNode || liveNode || {}).state;
  const drawn = !!rootNode;
  const tools = [];
  if (drawn) {
    tools.push(viewSwitch());
    const save = saveImageLink();
    if (save) tools.push(save);
    if (S.view === "cards") tools.push(timelineButton(() => setTimelineOpen(true)));
  }
  const meta = [
    h("span", null, appName(liveNode && liveNode.provider)),
    h("span", { class: "mono", title: S.root }, short(S.root)),
    liveNode && liveNode.cwd ? h("span", { class: "mono", dir: "auto" }, liveNode.cwd) : null,
    liveNode && liveNode.started_at ? h("span", null, "Started " + clock(liveNode.started_at)) : null,
  ].filter(Boolean);
  const heading = h("div", { class: "heading" },
    h("div", { class: "title-row" },
      h("h1", { class: "session-name", dir: "auto" }, nodeName(rootNode || liveNode)),
      state ? statePill(state) : null,
      h("span", { class: "tools" }, tools)),
    h("div", { class: "meta" }, meta.map((part, i) => [i ? " · " : "", part])),
    past && stop ? h("div", { class: "as-of" },
      `As of ${clock(stop.ts)} — step ${S.pos + 1} of ${S.stops.length}`) : null);

  if (!drawn) {
    if (S.view === "graph" && S.chosenOther === S.root) { graphArgs = null; return [heading, graphHost()]; }
    return [heading, h("p", { class: "note loading" },
      S.following ? "Loading…" : "This session hadn’t started yet at this point.")];
  }

  const ringed = past && stop ? stop.node : null;
  const flash = flashedNode();
  const keep = new Set([S.root, S.selected, ringed].filter((id) => id != null));
  const marks = { ringed, flash };
  graphArgs = S.view === "graph" ? { graph: shown, keep, ringed, flash } : null;
  const tree = S.view === "graph"
    ? graphHost()
    : h("div", { class: "cards" }, branch(shown, S.root, keep, new Set(), marks, new Map()));
  const count = hiddenCount(shown, keep, S);
  return [heading, tree,
    count ? h("p", { class: "note hidden-note" },
      `${count} ${count === 1 ? "completed agent or session" : "completed agents and sessions"} hidden.`) : null];
}

// The node the newest event touched, once per new event while following live.
let lastFlashed = null;
function flashedNode() {
  const newest = S.stops[S.stops.length - 1];
  if (!newest) return null;
  const last = lastFlashed;
  lastFlashed = { root: S.root, id: newest.id };
  if (!S.following || !last || last.root !== S.root || last.id === newest.id) return null;
  return newest.node;
}

function viewSwitch() {
  const button = (mode, label) => h("button", {
    type: "button", class: S.view === mode ? "on" : null, "data-id": mode, "aria-pressed": S.view === mode ? "true" : "false",
    onclick: () => chooseView(mode),
  }, label);
  return h("span", { class: "view-switch", role: "group", "aria-label": "View as" },
    button("cards", "Cards"), button("graph", "Graph"));
}

function stamp(ts) {
  return String(ts).slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
}

function saveImageLink() {
  const stop = !S.following ? S.stops[S.pos] : null;
  const url = imageUrl(S.root, stop ? stop.id : undefined, matches(DARK));
  if (!url) return null;
  const when = stop ? stop.ts : new Date(serverNow()).toISOString();
  const name = `kestrune-${short(S.root)}-${stamp(when)}.png`;
  const fetching = fetchesImages();
  return h("a", {
    class: "btn save", href: url, download: name, title: "Save a picture of this session as it looks here",
    "data-id": "save-image",
    onclick: fetching ? (event) => { event.preventDefault(); saveImage(url, name); } : null,
  }, "Save image");
}

// The graph view draws into this host; redraws leave it alone.
function graphHost() {
  return h("div", { class: "graph-host", "data-keep": "", "data-id": "graph" });
}

// Draws the main view; gives the graph view's host and what it is to draw, and
// how many cards were drawn anew.
export function renderMain() {
  const view = $("view");
  freshCards = 0;
  nextCards = new Map();
  nextBranches = new Map();
  redraw(view, mainView());
  placeKept();
  drawnCards = new Map();
  drawnBranches = new Map();
  if (nextCards.size) {
    for (const el of view.getElementsByClassName("node")) {
      const id = el.getAttribute("data-id");
      if (nextCards.has(id)) drawnCards.set(id, { face: nextCards.get(id), el });
    }
    for (const el of view.getElementsByClassName("branch")) {
      const id = el.getAttribute("data-id");
      if (nextBranches.has(id)) drawnBranches.set(id, { order: nextBranches.get(id), el });
    }
  }
  drawnAgain();
  markCards(view);
  return { host: view.querySelector(".graph-host"), args: graphArgs, fresh: freshCards };
}

let lastFlashedCard = null;
let scrolledTo = null;
// The attention counter's last node brought into view here.
let revealed = null;

// Flashes, brings the ringed card into view when what it stands for changed,
// and shows the node the attention counter asked for.
function markCards(view) {
  // A card that just took the class starts flashing by itself; one that kept
  // it from the last flash starts again.
  const flashed = view.querySelector(".node.flash");
  if (flashed && flashed === lastFlashedCard) restartAnimation(flashed, "flash");
  lastFlashedCard = flashed;
  const ringed = view.querySelector(".node.current");
  const stop = S.stops[S.pos];
  const what = !S.following && stop ? `${S.root}\u0000${stop.id}\u0000${stop.node}` : null;
  if (ringed && what !== scrolledTo) {
    scrolledTo = what;
    bringIntoView(ringed, "nearest");
  } else if (!what) {
    scrolledTo = null;
  }
  if (S.reveal != null && S.reveal !== revealed && S.reveal.view === "cards") {
    revealed = S.reveal;
    const el = Array.from(view.querySelectorAll(".cards .node")).find((c) => c.getAttribute("data-id") === revealed.id);
    // At the next frame: asked in the draw that put the cards on the page,
    // Chromium leaves the scroll where it was.
    if (el) requestAnimationFrame(() => {
      if (!el.isConnected) return;
      bringIntoView(el, "center");
      pulse(el);
    });
  }
}
