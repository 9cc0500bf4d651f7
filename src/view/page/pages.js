// Where the reader is, as the address and history keep it: the session the
// address names, and the phone's pages (the list, a session's, a node's) as
// history entries, with the view transition that moves a session's name
// between the list and its page. Each only changes the state and the address.
import { NARROW, matches, reducedMotion } from "./constants.js";
import { S, drawNow, update } from "./state.js";
import { sessionRow } from "./dom.js";

// The session the address names, if any.
export function hashId() {
  const raw = location.hash.replace(/^#/, "");
  if (!raw) return null;
  try { return decodeURIComponent(raw) || null; } catch { return null; }
}

// Names session `id` in the address, in place of what it named.
export function setHash(id) {
  try { history.replaceState(history.state, "", "#" + encodeURIComponent(id)); } catch { /* no history */ }
}

// The phone's pages are history entries; without one the three columns show.
export function paged() {
  return matches(NARROW) && !!(history.state && history.state.kestrunePage);
}

// Whether the phone shows a node's page.
export function nodePaged() {
  return paged() && history.state.kestruneNode != null;
}

const marked = () => !!(history.state && (history.state.kestrunePage || history.state.kestruneList));

// Adds a history entry (or changes this one) with the page marks in `extra`.
export function pushState(extra, replace = false) {
  const state = { ...(history.state || {}), kestruneList: undefined, kestruneNode: undefined, ...extra };
  for (const k of Object.keys(state)) if (state[k] === undefined) delete state[k];
  try {
    if (replace) history.replaceState(state, "", location.href);
    else history.pushState(state, "", location.href);
  } catch { /* no history: the columns stay */ }
}

// On a phone, shows the shown session's page.
export function openPage() {
  if (!matches(NARROW)) return;
  if (!paged()) pushState({ kestrunePage: true });
  pageMoved();
}

// Goes back a page on a phone.
export function closePage() {
  if (paged()) history.back();
  else pageMoved();
}

// The phone's page as history has it now, into the state: the list, a
// session's page or a node's.
export function pageMoved() {
  update({ page: !paged() ? "list" : nodePaged() ? "node\u0000" + history.state.kestruneNode : "session" });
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
export const listedName = (id) => sessionRow(id)?.querySelector(".name-text");

export const headingName = () => document.querySelector("#view .session-name");

// History moved: the page it has is shown.
export function onPopState() {
  if (!history.state || !(history.state.kestrunePage || history.state.kestruneList)) pushState({ kestruneList: true }, true);
  const node = nodePaged() ? history.state.kestruneNode : null;
  if (node != null) update({ selected: node });
  const draw = () => { pageMoved(); drawNow(); };
  // Between the list and a session's page the name moves across, as when a
  // session is chosen; to or from a node's page nothing moves.
  const body = document.body.classList;
  const was = body.contains("paged");
  if (was === paged() || body.contains("node-page") || nodePaged()) draw();
  else if (was) transition(draw, headingName, () => listedName(S.root));
  else transition(draw, () => listedName(S.root), headingName);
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
      pageMoved();
    }, ms);
  }
}
