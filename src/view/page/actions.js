// What the reader and the data do to the state: the live document and the
// past steps' ones, kept current from the change stream, moving between
// sessions and the phone's pages, and the reader's choices. Each only
// changes the state (and the address); the page draws itself from it.
import { CACHED_STEPS, KEY_TEXT, NARROW, RECHECK_MARGIN_MS, STEP_DELAY_MS, WIDE, matches, reducedMotion } from "./constants.js";
import { S, drawNow, update } from "./state.js";
import { source } from "./source.js";
import { $, h } from "./dom.js";
import { serverNow } from "./times.js";
import { appFilterOn, appsInUse, keptStep, known, needsYouIn, visibleRoots } from "./model.js";

export function setError(text) {
  update({ error: text || null });
}

// The sessions the list shows now.
export const listed = (doc = S.live) => visibleRoots(doc, S, serverNow());

// Past steps' documents, the latest kept first; `seq` tells a load that
// another step was asked for meanwhile.
let cache = new Map();
let seq = 0;

let refreshing = false;
let refreshAgain = false;

// One refresh at a time; however many are asked for meanwhile, one more runs.
export function scheduleRefresh() {
  if (refreshing) { refreshAgain = true; return; }
  refreshing = true;
  refresh().catch((error) => console.error(error)).finally(() => {
    refreshing = false;
    if (refreshAgain) { refreshAgain = false; scheduleRefresh(); }
  });
}

async function refresh() {
  cache = new Map();
  const asked = S.root;
  const want = S.root != null ? S.root : hashId();
  let doc;
  try {
    doc = await source.graph(undefined, want == null ? undefined : want);
  } catch (error) {
    if (S.root !== asked) return;
    setError(error && error.needsKey ? KEY_TEXT
      : "Can't reach the viewer: " + (error && error.message) + ". Is `kestrune view` still running?");
    return;
  }
  if (S.root !== asked) return;
  setError(null);
  // A session chosen among the others in the graph is on its way until its
  // document comes: the graph then grows it out of where it was.
  update({ live: doc, arriving: null });
  recheckAt(doc.recheck_ms);

  const returnTo = S.returnTo;
  update({ returnTo: null });
  if (doc.root !== S.root && returnTo != null) {
    setHash(returnTo);
    switchTo(returnTo);
    return;
  }
  if (doc.root !== S.root) {
    forgetLoads();
    const shown = listed(doc);
    const root = doc.root != null && (doc.root === want || shown.includes(doc.root)) ? doc.root : null;
    update({ following: true, shown: doc, stops: [], pos: -1 });
    if (root == null && doc.root != null && shown.length) {
      // The newest session isn't listed (finished, or of a hidden app): show
      // the first one that is.
      update({ root: shown[0], selected: shown[0] });
      scheduleRefresh();
      return;
    }
    update({ root, selected: root });
  }

  const old = S.stops;
  const oldStop = old[S.pos];
  const stops = S.root != null && Array.isArray(doc.stops) ? doc.stops : [];
  let moved = false;
  if (S.following || !oldStop || !stops.length) {
    if (!S.following) forgetLoads();
    update({ following: true, stops, pos: stops.length - 1, shown: doc });
  } else {
    const kept = keptStep(old, S.pos, stops);
    moved = kept.moved;
    update({ stops, pos: kept.pos });
  }
  if (moved) goTo(S.pos);
  revealNeedsYou();
}

let recheckTimer = null;
function recheckAt(ms) {
  clearTimeout(recheckTimer);
  recheckTimer = null;
  if (typeof ms !== "number") return;
  recheckTimer = setTimeout(scheduleRefresh, Math.max(0, ms - serverNow()) + RECHECK_MARGIN_MS);
}

let loadTimer = null;
function forgetLoads() {
  clearTimeout(loadTimer);
  loadTimer = null;
  seq++;
}

// Keeps a past step's document, the least recently shown dropped beyond the cap.
function remember(cache, id, doc) {
  cache.delete(id);
  cache.set(id, doc);
  while (cache.size > CACHED_STEPS) cache.delete(cache.keys().next().value);
}

export function goTo(pos) {
  const n = S.stops.length;
  if (!n) return;
  const at = Math.max(0, Math.min(n - 1, Math.round(pos)));
  update({ pos: at, following: at === n - 1 });
  forgetLoads();
  if (S.following) { show(S.live); return; }
  const stop = S.stops[S.pos];
  const cached = cache.get(stop.id);
  if (cached) {
    remember(cache, stop.id, cached);
    show(cached);
    return;
  }
  const asked = seq;
  const kept = cache;
  const root = S.root;
  loadTimer = setTimeout(() => {
    loadTimer = null;
    source.graph(stop.id, root).then((doc) => {
      remember(kept, stop.id, doc);
      if (seq === asked) show(doc);
    }, (error) => {
      if (seq === asked) setError("Couldn't load that step: " + (error && error.message));
    });
  }, STEP_DELAY_MS);
}

function show(doc) {
  update({ shown: doc });
}

export function connect() {
  source.subscribe(() => scheduleRefresh(), (up) => {
    const was = S.connected;
    update({ connected: !!up });
    if (S.connected && !was) scheduleRefresh();
  });
}

// Navigation

export function hashId() {
  const raw = location.hash.replace(/^#/, "");
  if (!raw) return null;
  try { return decodeURIComponent(raw) || null; } catch { return null; }
}

function setHash(id) {
  try { history.replaceState(history.state, "", "#" + encodeURIComponent(id)); } catch { /* no history */ }
}

export function switchTo(id) {
  if (id === S.root) return;
  if (nodePaged()) pushState({ kestrunePage: true }, true);
  forgetLoads();
  update({ modal: null, root: id, selected: id, following: true, shown: S.live, stops: [], pos: -1 });
  setHash(id);
  scheduleRefresh();
}

export function selectRoot(id) {
  if (!known(S.live, id)) return;
  if (matches(NARROW) && !paged()) {
    transition(() => { switchTo(id); openPage(); drawNow(); }, () => listedName(id), headingName);
    return;
  }
  switchTo(id);
  openPage();
}

export function selectNode(id) {
  update({ selected: id });
  if (S.modal != null) update({ modal: id });
  else if (paged()) {
    pushState({ kestrunePage: true, kestruneNode: id }, nodePaged());
    pageMoved();
  }
}

export function onHashChange() {
  const id = hashId();
  if (id == null || id === S.root) return;
  if (!known(S.live, id)) update({ returnTo: S.root });
  switchTo(id);
  openPage();
}

// The phone's pages

// The phone's pages are history entries; without one the three columns show.
export function paged() {
  return matches(NARROW) && !!(history.state && history.state.kestrunePage);
}

export function nodePaged() {
  return paged() && history.state.kestruneNode != null;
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
  pageMoved();
}

export function closePage() {
  if (paged()) history.back();
  else pageMoved();
}

// The phone's page as history has it now, into the state: the list, a
// session's page or a node's.
function pageMoved() {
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
export const listedName = (id) => Array.from($("session-list").querySelectorAll("button.session"))
  .find((el) => el.getAttribute("data-id") === id)?.querySelector(".name-text");

export const headingName = () => document.querySelector("#view .session-name");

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

export function setTimelineOpen(open) {
  update({ timelineOpen: open });
}

export function setLegendOpen(open) {
  update({ legendOpen: open });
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

// The reader's choices

export function setShowAll(on) {
  update({ showAll: on });
}

export function toggleFolder(folder) {
  const collapsed = new Set(S.collapsed);
  if (!collapsed.delete(folder)) collapsed.add(folder);
  update({ collapsed });
}

// Unticking "All apps" hides every app, which counts as none hidden.
export function chooseAllApps() {
  update({ hiddenApps: new Set() });
}

export function chooseApp(provider, shown) {
  const apps = appsInUse(S.live).map((app) => app.provider);
  // A choice made while the filter is off starts from every app shown.
  const hidden = new Set(appFilterOn(S.live, S) ? S.hiddenApps : []);
  if (shown) hidden.delete(provider);
  else hidden.add(provider);
  update({ hiddenApps: apps.every((app) => hidden.has(app)) ? new Set() : hidden });
}

// The attention counter's step to the next (or previous) listed session that
// needs you: the list brings it into view, and a wide page shows it.
export function stepAttention(step) {
  const doc = S.live;
  const waiting = listed(doc).filter((id) => doc.sessions[id].needs_you);
  if (!waiting.length) return;
  const at = waiting.indexOf(S.attentionAt);
  const next = at < 0 ? (step > 0 ? 0 : waiting.length - 1) : (at + step + waiting.length) % waiting.length;
  const id = waiting[next];
  update({ attentionAt: id, spotlight: { id } });
  const folder = doc.sessions[id].cwd || "";
  if (S.collapsed.has(folder)) update({ collapsed: new Set([...S.collapsed].filter((f) => f !== folder)) });
  if (!matches(NARROW)) {
    update({ showNeedsYou: id });
    if (S.root !== id) switchTo(id);
    revealNeedsYou();
  }
}

// In the graph, once the session the counter asked for is shown, its node
// that needs you is selected (on a wide page) and the graph goes to it.
function revealNeedsYou() {
  const doc = S.shown;
  if (S.view !== "graph" || S.showNeedsYou == null || S.showNeedsYou !== S.root || !doc || !doc.nodes || !doc.nodes[S.root]) return;
  const target = needsYouIn(doc, S.root);
  update({ showNeedsYou: null, reveal: { id: target } });
  if (matches(WIDE)) update({ selected: target });
}

export function setShowDone(on) {
  update({ showDone: on });
}

export function chooseView(mode) {
  update({ view: mode });
}

// Where a node's details go: the pane on a wide screen, else the dialog; at
// its section `at` when given.
export function showDetails(id, at) {
  if (!matches(WIDE)) { openModal(id, at); return; }
  selectNode(id);
  update({ detailAt: { id, at } });
}

export function openModal(id, at) {
  update({ selected: id, modal: id, detailAt: { id, at } });
}

export function closeModal() {
  update({ modal: null });
}

export async function openSession(id) {
  update({ opened: { id, busy: true } });
  try {
    await source.open(id);
    update({ opened: { id, done: true } });
  } catch (error) {
    update({ opened: { id, error: (error && error.message) || "Couldn’t open it.", command: (error && error.command) || null } });
  }
}

export async function saveImage(url, name) {
  try {
    const blob = await source.fetchImage(url);
    const href = URL.createObjectURL(blob);
    const link = h("a", { href, download: name });
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(href), 60000);
  } catch (error) {
    setError("Couldn't save the image: " + (error && error.message));
  }
}

export async function loadCloudReports() {
  if (typeof source.cloudReports !== "function") return;
  let reply = null;
  try { reply = await source.cloudReports(); } catch { reply = null; }
  update({ cloudReports: reply && Array.isArray(reply.reports) ? reply.reports : [] });
}

// Dismisses or mutes a cloud's report; a refusal is thrown to the caller.
export async function changeCloudReport(key, action) {
  await source.changeCloudReport(key, action);
  update({ cloudReports: (S.cloudReports || []).filter((r) => r.key !== key) });
}

// What the data source offers.
export const liveLabel = () => source.liveLabel || "Live";
export const canOpen = () => typeof source.open === "function";
export const fetchesImages = () => typeof source.fetchImage === "function";
export const imageUrl = (root, until, dark) => (typeof source.imageUrl === "function" ? source.imageUrl(root, until, dark) : null);

// The graph's script came: the graph view can be drawn.
export function graphScriptLoaded() {
  update({ graphLoaded: true });
}

// The session moved to among the others in the graph, which it grows into.
export function arriveAt(id) {
  update({ arriving: id });
  selectRoot(id);
}
