// The page's shared view state. Every module reads it through `S`, whose
// fields can't be assigned; `update` is the one place that changes them, and
// it keeps the settings that outlive the page in the browser's storage. A
// change draws the whole page once, however many came before it: at the next
// frame, or at once through `drawNow` (as the reader's input is handled, or in
// a view transition); what the page shows from outside the state (the
// window's size, the time) asks for it with `drawSoon`. Nothing else draws.
// A draw may leave a part for the next frame (a big session's details wait
// until its cards are painted), and that frame draws the page again.
import { store } from "./store.js";

const state = {
  live: null,
  shown: null,
  root: null,
  selected: null,
  stops: [],
  pos: -1,
  following: true,
  showAll: false,
  showDone: store.get("kestruneShowDone") !== "false",
  hiddenApps: new Set(store.list("kestruneHiddenApps")),
  collapsed: new Set(store.list("kestruneCollapsedFolders")),
  connected: false,
  info: null,
  error: null,
  skew: 0,
  opened: null,
  returnTo: null,
  attentionAt: null,
  spotlight: null,      // the last step of the attention counter: { id }, new each step
  showNeedsYou: null,
  reveal: null,         // a node the view shown is to go to and pulse: { id, view }, new each time
  view: store.get("kestruneView") === "graph" ? "graph" : "cards",
  modal: null,
  detailAt: null,       // the last node whose details were asked for: { id, at }, new each time
  chosenOther: null,    // the session chosen among the others in the graph, until its document comes
  timelineOpen: false,
  legendOpen: false,
  cloudReports: null,
  page: null,           // the phone's page as history has it (see pages.js)
};

// The fields stored as they change: their storage key and text. The sets are
// never changed in place: a change is a new set.
const KEPT = {
  showDone: ["kestruneShowDone", (on) => (on ? "true" : "false")],
  hiddenApps: ["kestruneHiddenApps", (apps) => JSON.stringify(Array.from(apps))],
  collapsed: ["kestruneCollapsedFolders", (folders) => JSON.stringify(Array.from(folders))],
  view: ["kestruneView", (mode) => mode],
};

// The state, read only.
export const S = Object.freeze(Object.defineProperties({}, Object.fromEntries(
  Object.keys(state).map((name) => [name, { get: () => state[name], enumerable: true }]))));

let draw = null;
let due = false;
let frame = null;

// Sets the fields named in `changes`, in their order, and draws the page at
// the next frame (or sooner, see drawNow) when any of them changed.
export function update(changes) {
  let changed = false;
  for (const name of Object.keys(changes)) {
    if (!Object.hasOwn(state, name)) throw new Error(`no view state "${name}"`);
    if (Object.is(state[name], changes[name])) continue;
    changed = true;
    state[name] = changes[name];
    if (Object.hasOwn(KEPT, name)) store.set(KEPT[name][0], KEPT[name][1](state[name]));
  }
  if (changed) drawSoon();
}

// Sets fields as the page starts (from its address): not stored, not drawn.
export function startWith(changes) {
  for (const name of Object.keys(changes)) {
    if (!Object.hasOwn(state, name)) throw new Error(`no view state "${name}"`);
    state[name] = changes[name];
  }
}

// The page's drawing, given once by its entry point.
export function drawWith(fn) {
  draw = fn;
  drawSoon();
}

// Draws the page at the next frame though no field changed: for what it shows
// from outside the state, as the window's size, the time, a script loaded.
export function drawSoon() {
  due = true;
  if (frame != null || !draw || typeof requestAnimationFrame !== "function") return;
  frame = requestAnimationFrame(drawDue);
}

// A draw that left a part of the page for later draws again at the next frame.
function drawDue() {
  frame = null;
  if (!due || !draw) return;
  due = false;
  if (draw()) drawSoon();
}

// Draws now what is due: as the reader's input is handled, and in a view
// transition, whose change must be on the page when its callback returns.
export function drawNow() {
  if (frame != null) cancelAnimationFrame(frame);
  drawDue();
}
