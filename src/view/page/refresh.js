// Data access and refresh: the live document and the past steps' ones,
// kept current from the change stream, and moving between sessions.
import { CACHED_STEPS, KEY_TEXT, NARROW, RECHECK_MARGIN_MS, STEP_DELAY_MS, matches } from "./constants.js";
import { S, update } from "./state.js";
import { source } from "./source.js";
import { $, clean } from "./dom.js";
import { serverNow } from "./times.js";
import { renderAll, renderMode, renderView } from "./render.js";
import { visibleRoots } from "./list.js";
import { closeDialog } from "./details.js";
import { headingName, listedName, nodePaged, openPage, paged, pushState, renderPage, transition } from "./phone.js";
import { renderTimeline } from "./timeline.js";

export function setError(text) {
  update({ error: text || null });
  const banner = document.getElementById("banner");
  banner.textContent = S.error ? clean(S.error) : "";
  banner.hidden = !S.error;
}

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
  update({ cache: new Map() });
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
  update({ live: doc });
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
    const listed = visibleRoots(doc);
    const root = doc.root != null && (doc.root === want || listed.includes(doc.root)) ? doc.root : null;
    update({ following: true, shown: doc, stops: [], pos: -1 });
    if (root == null && doc.root != null && listed.length) {
      // The newest session isn't listed (finished, or of a hidden app): show
      // the first one that is.
      update({ root: listed[0], selected: listed[0] });
      scheduleRefresh();
      renderAll();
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
    const at = new Map(stops.map((stop, i) => [stop.id, i]));
    let pos = at.get(oldStop.id);
    if (pos == null) {
      moved = true;
      pos = 0;
      for (let i = S.pos - 1; i >= 0; i--) {
        if (at.has(old[i].id)) { pos = at.get(old[i].id); break; }
      }
    }
    update({ stops, pos });
  }
  renderAll();
  if (moved) goTo(S.pos);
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
  update({ seq: S.seq + 1 });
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
  renderTimeline();
  renderMode();
  forgetLoads();
  if (S.following) { show(S.live); return; }
  const stop = S.stops[S.pos];
  const cached = S.cache.get(stop.id);
  if (cached) {
    remember(S.cache, stop.id, cached);
    show(cached);
    return;
  }
  const seq = S.seq;
  const cache = S.cache;
  const root = S.root;
  loadTimer = setTimeout(() => {
    loadTimer = null;
    source.graph(stop.id, root).then((doc) => {
      remember(cache, stop.id, doc);
      if (S.seq === seq) show(doc);
    }, (error) => {
      if (S.seq === seq) setError("Couldn't load that step: " + (error && error.message));
    });
  }, STEP_DELAY_MS);
}

function show(doc) {
  update({ shown: doc });
  renderView();
}

export function connect() {
  source.subscribe(() => scheduleRefresh(), (up) => {
    const was = S.connected;
    update({ connected: !!up });
    renderMode();
    renderTimeline();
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

export function known(id) {
  const g = S.live;
  return !!g && id != null &&
    ((g.sessions && Object.hasOwn(g.sessions, id)) || (g.nodes && Object.hasOwn(g.nodes, id)) ||
     (g.others && Object.hasOwn(g.others, id)));
}

export function switchTo(id) {
  if (id === S.root) return;
  const dialog = $("node-modal");
  if (dialog && dialog.open) closeDialog(dialog);
  if (nodePaged()) pushState({ kestrunePage: true }, true);
  forgetLoads();
  update({ root: id, selected: id, following: true, shown: S.live, stops: [], pos: -1 });
  setHash(id);
  scheduleRefresh();
  renderAll();
}

export function selectRoot(id) {
  if (!known(id)) return;
  if (matches(NARROW) && !paged()) {
    transition(() => { switchTo(id); openPage(); }, () => listedName(id), headingName);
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
    renderPage();
    window.scrollTo(0, 0);
  }
  renderView();
}

export function onHashChange() {
  const id = hashId();
  if (id == null || id === S.root) return;
  if (!known(id)) update({ returnTo: S.root });
  switchTo(id);
  openPage();
}
