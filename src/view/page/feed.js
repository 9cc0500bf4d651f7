// The documents the page shows: the live one, kept current from the viewer's
// change stream, and the past steps' ones, loaded as the slider rests and
// kept a while; the session they are of, and what went wrong getting them.
// Each only changes the state (and the address).
import { CACHED_STEPS, KEY_TEXT, RECHECK_MARGIN_MS, STEP_DELAY_MS, WIDE, matches } from "./constants.js";
import { S, update } from "./state.js";
import { source } from "./source.js";
import { serverNow } from "./times.js";
import { keptStep, needsYouIn, visibleRoots } from "./model.js";
import { hashId, nodePaged, pushState, setHash } from "./pages.js";

// Says what went wrong, or with null that nothing is.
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
// The newest change count asked for while a refresh ran (Infinity when not
// told), and the one the live document reflects (-Infinity when not told).
let askedAgain = -Infinity;
let reflected = -Infinity;

// One refresh at a time; however many are asked for meanwhile, one more runs.
// A refresh asked for with the viewer's change count that the live document,
// or the one then on its way, reflects already doesn't run.
export function scheduleRefresh(version) {
  const want = typeof version === "number" ? version : Infinity;
  if (want <= reflected) return;
  if (refreshing) { askedAgain = Math.max(askedAgain, want); return; }
  refreshing = true;
  refresh().catch((error) => console.error(error)).finally(() => {
    refreshing = false;
    const again = askedAgain;
    askedAgain = -Infinity;
    if (again > -Infinity) scheduleRefresh(again);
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
  reflected = typeof doc.version === "number" ? doc.version : -Infinity;
  setError(null);
  // A session chosen among the others in the graph is on its way until its
  // document comes: the graph then grows it out of where it was.
  update({ live: doc, chosenOther: null });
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

// Once the session the counter asked for is shown, its node that needs you
// is selected (on a wide page) and the view shown goes to it.
export function revealNeedsYou() {
  const doc = S.shown;
  if (S.showNeedsYou == null || S.showNeedsYou !== S.root || !doc || !doc.nodes || !doc.nodes[S.root]) return;
  const target = needsYouIn(doc, S.root);
  update({ showNeedsYou: null, reveal: { id: target, view: S.view } });
  if (matches(WIDE)) update({ selected: target });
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

// Shows the step at `pos` of the slider (the live document at its end).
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

// Follows the viewer's change stream: each change refreshes the live
// document, as does the stream's opening, unless it is the first and its
// first notice tells what changed before it (a stream that comes back may be
// another viewer's, whose count starts anew).
let opened = false;
export function connect() {
  source.subscribe((version) => scheduleRefresh(version), (up) => {
    const was = S.connected;
    update({ connected: !!up });
    if (!S.connected || was) return;
    if (opened || !source.opensWithCount) scheduleRefresh();
    opened = true;
  });
}

// Shows session `id`, live, and names it in the address.
export function switchTo(id) {
  if (id === S.root) return;
  if (nodePaged()) pushState({ kestrunePage: true }, true);
  forgetLoads();
  update({ modal: null, root: id, selected: id, following: true, shown: S.live, stops: [], pos: -1 });
  setHash(id);
  scheduleRefresh();
}
