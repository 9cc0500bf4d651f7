// The page's shared view state. Every module reads it through `S`, whose
// fields can't be assigned; `update` is the one place that changes them, and
// it keeps the settings that outlive the page in the browser's storage.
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
  cache: new Map(),
  seq: 0,
  lastFlashed: null,
  scrolledTo: null,
  error: null,
  skew: 0,
  opened: null,
  returnTo: null,
  attentionAt: null,
  showNeedsYou: null,
  view: initialView(),
  modal: null,
  timelineOpen: false,
  legendOpen: false,
  cloudReports: null,
};

function initialView() {
  const asked = new URLSearchParams(location.search).get("view");
  if (asked === "graph" || asked === "cards") return asked;
  return store.get("kestruneView") === "graph" ? "graph" : "cards";
}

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

// Sets the fields named in `changes`, in their order.
export function update(changes) {
  for (const name of Object.keys(changes)) {
    if (!Object.hasOwn(state, name)) throw new Error(`no view state "${name}"`);
    state[name] = changes[name];
    if (Object.hasOwn(KEPT, name)) store.set(KEPT[name][0], KEPT[name][1](state[name]));
  }
}
