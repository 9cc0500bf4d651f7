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

// The viewer's change count the live document reflects (the one /api/info
// told just before the document was asked for); null when not known: from a
// source that doesn't count its changes, or once the stream has gone down,
// since the stream that comes back may be another viewer's, whose count
// starts anew. Counts are only ever compared for equality.
let reflected = null;
// The stream's downs so far: a count asked before one is not kept.
let downs = 0;
// The refreshes under way, until the last one asked for ends; and what asked
// for one more meanwhile: true for one in any case, else the count the last
// change was told with.
let running = null;
let again = null;

// Settled once the first live document has been asked for: what the page
// can do while it is on its way waits for this.
let documentAsked;
export const firstAsked = new Promise((resolve) => { documentAsked = resolve; });

// Settled at the stream's first report, open or down.
let streamReported;
const firstReport = new Promise((resolve) => { streamReported = resolve; });
// How long the first document waits for that report at most.
const FIRST_REPORT_WAIT_MS = 500;
// Whether the first document's count has been asked.
let countAsked = false;

// One refresh at a time; however many are asked for meanwhile, one more runs.
// A change told with the count that the live document reflects needs none,
// nor, once it comes, does one told with the count the document on its way
// reflects.
export function scheduleRefresh(version) {
  const counted = typeof version === "number";
  if (counted && version === reflected) return;
  if (running) {
    again = again === true || !counted ? true : version;
    return;
  }
  running = (async () => {
    for (;;) {
      await refresh().catch((error) => console.error(error));
      const next = again;
      again = null;
      if (next === null || next === reflected) break;
    }
    running = null;
  })();
}

// The viewer's change count in what its info tells, if it tells one.
const countIn = (info) => (info && typeof info.version === "number" ? info.version : null);

// Asks the viewer's info. The first answer, asked for the first document,
// also sets the clock's skew and where the page says the logs are.
async function askInfo(first) {
  let info = null;
  try { info = await source.info(); } catch { return null; /* the document's request tells what is wrong */ }
  if (first) {
    update({ info: info || null });
    if (info && typeof info.now_ms === "number") update({ skew: info.now_ms - Date.now() });
  }
  return info;
}

async function refresh() {
  cache = new Map();
  const asked = S.root;
  const want = S.root != null ? S.root : hashId();
  // Asked first, the count is one the document reflects at least. The first
  // document's waits a moment for the stream to open: every change after a
  // count asked while it is open brings a notice, so its opening needs no
  // ask of its own.
  const first = !countAsked;
  if (first && source.countsChanges) {
    let waited;
    await Promise.race([firstReport, new Promise((resolve) => { waited = setTimeout(resolve, FIRST_REPORT_WAIT_MS); })]);
    clearTimeout(waited);
  }
  let count = null;
  const down = downs;
  countAsked = true;
  if (first || source.countsChanges) count = countIn(await askInfo(first));
  let doc;
  try {
    const asking = source.graph(undefined, want == null ? undefined : want);
    documentAsked();
    doc = await asking;
  } catch (error) {
    if (S.root !== asked) return;
    setError(error && error.needsKey ? KEY_TEXT
      : "Can't reach the viewer: " + (error && error.message) + ". Is `kestrune view` still running?");
    return;
  }
  if (S.root !== asked) return;
  reflected = downs === down && source.countsChanges ? count : null;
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
// document, as does every return of the stream after being down, to catch up
// with what came meanwhile, from whichever viewer it now is. Its first
// opening, never down before, is the viewer's the first document came from:
// it refreshes only when that viewer's count as it opened differs from the
// one the document reflects.
export function connect() {
  source.subscribe((version) => scheduleRefresh(version), (up) => {
    streamReported();
    const was = S.connected;
    update({ connected: !!up });
    if (!up) {
      downs++;
      reflected = null;
    } else if (!was) {
      // Never down before: its first opening.
      if (downs === 0 && source.countsChanges) firstOpened().catch((error) => console.error(error));
      else scheduleRefresh();
    }
  });
}

// The stream opened after the first document's count was asked, which may
// have missed a change told before it opened: the count as it opened, asked
// now, tells whether the document reflects it. Opened before, the first
// document's own ask is all it needs.
async function firstOpened() {
  if (!countAsked) return;
  const count = countIn(await askInfo(false));
  // Compared with the document the refreshes under way bring.
  while (running) await running;
  if (count == null || count !== reflected) scheduleRefresh();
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
