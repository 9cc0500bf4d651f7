// The phone's pages, the timeline drawer and the graph's height.
import { NARROW, matches, reducedMotion } from "./constants.js";
import { S, update } from "./state.js";
import { $, clean, h } from "./dom.js";
import { nodeName, nodeOf } from "./names.js";
import { renderView } from "./render.js";
import { hashId } from "./refresh.js";
import { G } from "./graph.js";

// The phone's pages are history entries; without one the three columns show.
export function paged() {
  return matches(NARROW) && !!(history.state && history.state.kestrunePage);
}
export function nodePaged() {
  return paged() && history.state.kestruneNode != null;
}

export function renderPage() {
  document.body.classList.toggle("paged", paged());
  document.body.classList.toggle("node-page", nodePaged());
  $("back").hidden = !paged();
  let label = "Sessions";
  if (nodePaged()) {
    const session = nodeOf(S.live, S.root) || (S.live && S.live.sessions && S.live.sessions[S.root]);
    label = session ? nodeName(session) : "Back";
  }
  $("back-label").textContent = clean(label);
  $("page-toggles").hidden = !paged() || nodePaged();
  renderDrawer();
}

const marked = () => !!(history.state && (history.state.kestrunePage || history.state.kestruneList));

export function pushState(extra, replace = false) {
  const state = { ...(history.state || {}), kestruneList: undefined, kestruneNode: undefined, ...extra };
  for (const k of Object.keys(state)) if (state[k] === undefined) delete state[k];
  try {
    if (replace) history.replaceState(state, "", location.href);
    else history.pushState(state, "", location.href);
  } catch { /* no history: the columns stay */ }
}

export function openPage() {
  if (!matches(NARROW)) return;
  if (!paged()) pushState({ kestrunePage: true });
  renderPage();
  window.scrollTo(0, 0);
}

export function closePage() {
  if (paged()) history.back();
  else renderPage();
}

// Runs change as a view transition that moves the session's name.
export function transition(change, from, to) {
  const start = from && from();
  if (!document.startViewTransition || reducedMotion() || !start) { change(); return; }
  start.style.setProperty("view-transition-name", "session-name");
  let moved = null;
  const t = document.startViewTransition(() => {
    start.style.removeProperty("view-transition-name");
    change();
    moved = to && to();
    if (moved) moved.style.setProperty("view-transition-name", "session-name");
  });
  t.finished.catch(() => {}).finally(() => { if (moved) moved.style.removeProperty("view-transition-name"); });
}

// The session's name in the list, and the shown session's heading: where its
// name moves from and to between the list and the session's page.
export const listedName = (id) => Array.from($("session-list").querySelectorAll("button.session"))
  .find((el) => el.getAttribute("data-id") === id)?.querySelector(".name-text");
export const headingName = () => document.querySelector("#view .session-name");

export function onPopState() {
  if (!history.state || !(history.state.kestrunePage || history.state.kestruneList)) pushState({ kestruneList: true }, true);
  const node = nodePaged() ? history.state.kestruneNode : null;
  if (node != null) update({ selected: node });
  const draw = () => {
    renderPage();
    renderView();
    if (paged()) window.scrollTo(0, 0);
    else {
      const item = Array.from($("session-list").querySelectorAll("button.session")).find((el) => el.getAttribute("data-id") === S.root);
      if (item) item.scrollIntoView({ block: "center" });
    }
  };
  // Between the list and a session's page the name moves across, as when a
  // session is chosen; to or from a node's page nothing moves.
  const body = document.body.classList;
  const was = body.contains("paged");
  if (was === paged() || body.contains("node-page") || nodePaged()) draw();
  else if (was) transition(draw, headingName, () => listedName(S.root));
  else transition(draw, () => listedName(S.root), headingName);
}

export function setTimelineOpen(open) {
  update({ timelineOpen: open });
  renderDrawer();
}

function renderDrawer() {
  const narrow = matches(NARROW);
  document.body.classList.toggle("timeline-closed", narrow && !S.timelineOpen);
  const room = narrow && S.timelineOpen ? document.querySelector(".timeline").offsetHeight + 8 : 0;
  document.documentElement.style.setProperty("--timeline-room", `${room}px`);
  sizeGraph();
}

export function timelineButton() {
  return h("button", { type: "button", class: "btn timeline-open", title: "Show the timeline", "aria-label": "Show the timeline",
    onclick: () => setTimelineOpen(true) },
  h("svg", { viewBox: "0 0 24 24", width: 20, height: 20, "aria-hidden": "true" },
    h("line", { x1: 3, y1: 12, x2: 21, y2: 12, stroke: "currentColor", "stroke-width": 2, "stroke-linecap": "round" }),
    h("circle", { cx: 15, cy: 12, r: 4.5, fill: "currentColor" })));
}

export function setLegendOpen(open) {
  update({ legendOpen: open });
  if (G.host) G.host.classList.toggle("legend-open", open);
}

// The graph takes what is left down to the bottom of what it may use.
export function sizeGraph() {
  const host = document.querySelector("#view .graph-host");
  if (!host) return;
  const narrow = matches(NARROW);
  const top = host.getBoundingClientRect().top;
  let bottom;
  if (narrow) {
    const room = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--timeline-room")) || 0;
    bottom = window.innerHeight - room;
  } else {
    bottom = $("main").getBoundingClientRect().bottom - 16;
  }
  const want = Math.round(Math.max(narrow ? 300 : 380, bottom - top - 12));
  if (Math.abs(host.offsetHeight - want) > 1) host.style.setProperty("height", `${want}px`);
}

// A phone that follows a link to a session opens its page, with the list
// one step back; the mark is put back if the embedding page writes over it.
export function pageFromAddress() {
  if (!matches(NARROW) || hashId() == null || marked()) return;
  pushState({ kestrunePage: true });
  let moved = false;
  window.addEventListener("popstate", () => { moved = true; }, { once: true });
  for (const ms of [200, 800, 2000, 5000]) {
    setTimeout(() => {
      if (moved || marked() || !matches(NARROW)) return;
      pushState({ kestrunePage: true }, true);
      renderPage();
      renderView();
    }, ms);
  }
}
