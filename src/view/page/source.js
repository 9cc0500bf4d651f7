// The data source: the page's own, or the viewer's, with the run key, and what it offers.
import { store } from "./store.js";

// A stream the viewer refused is opened again after this long, doubled each
// time it is refused again, up to the most.
const STREAM_AGAIN_MS = 2000;
const STREAM_AGAIN_MOST_MS = 60000;

// Where the run key is kept, for every tab of the page.
const KEY_ITEM = "kestruneKey";

const pageSource = window.kestruneSource || null;
const TAKEN = pageSource ? null : takeKey();

// The run key: the one stored last, as a link opened in another tab stores
// the key of a viewer that took the port over; else the one this page took.
const key = () => (pageSource ? null : store.get(KEY_ITEM) || TAKEN);

// Moves the run key from the address into storage, so the address bar never
// shows it after the first load and a reload or another tab still has it.
function takeKey() {
  const params = new URLSearchParams(location.search);
  if (!params.has("key")) return store.get(KEY_ITEM);
  const key = params.get("key");
  store.set(KEY_ITEM, key);
  params.delete("key");
  const rest = params.toString();
  try {
    history.replaceState(history.state, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
  } catch { /* the key still works for this page */ }
  return key;
}

class KeyNeeded extends Error {
  constructor(message) { super(message); this.needsKey = true; }
}

async function failure(reply) {
  let text = "";
  try { text = await reply.text(); } catch { /* the status says enough */ }
  return new Error(`${reply.status} ${text}`.trim());
}

async function getJSON(url) {
  const reply = await fetch(url, { cache: "no-store", headers: { "X-Kestrune-Key": key() || "" } });
  if (reply.status === 403) throw new KeyNeeded(`${reply.status} ${await reply.text().catch(() => "")}`.trim());
  if (!reply.ok) throw await failure(reply);
  return reply.json();
}

// The viewer's change count in a notice, if it is one.
function count(text) {
  return text != null && /^\d+$/.test(text) ? Number(text) : undefined;
}

function withKey(url) {
  return url + (url.includes("?") ? "&" : "?") + "key=" + encodeURIComponent(key() || "");
}

function post(url) {
  return fetch(url, { method: "POST", cache: "no-store", headers: { "X-Kestrune-Key": key() || "" } });
}

const viewerSource = {
  graph(until, root) {
    const query = new URLSearchParams();
    if (root != null) query.set("root", root);
    if (until != null) query.set("until", until);
    const text = query.toString();
    return getJSON("/api/graph" + (text ? "?" + text : ""));
  },
  // `version` is the viewer's change count: only ever growing, all it
  // counts is in any document asked for after.
  async info() {
    const info = await getJSON("/api/info");
    return { now_ms: info.now_ms, where: info.events_dir, version: info.version };
  },
  // Each notice tells the viewer's change count after a change made since the
  // stream opened. The browser opens a broken stream again by itself, but not one the viewer
  // refused, as a viewer that took the port over refuses the old key. Then
  // a refresh finds out why (and asks for the printed link when it is the
  // key), and the stream is opened again later, less often each time; at
  // once when another tab stores a new key or the reader comes back to this
  // one, as after opening the new link elsewhere.
  subscribe(onChange, onStatus) {
    let wait = STREAM_AGAIN_MS;
    let again = null;
    const open = () => {
      again = null;
      const stream = new EventSource(withKey("/api/stream"));
      stream.onopen = () => { wait = STREAM_AGAIN_MS; onStatus(true); };
      stream.addEventListener("changed", (event) => onChange(count(event.data)));
      stream.onerror = () => {
        onStatus(false);
        if (stream.readyState !== EventSource.CLOSED) return;
        onChange();
        again = setTimeout(open, wait);
        wait = Math.min(2 * wait, STREAM_AGAIN_MOST_MS);
      };
    };
    const now = () => {
      if (again == null) return;
      clearTimeout(again);
      open();
    };
    window.addEventListener("storage", (event) => { if (event.key === KEY_ITEM) now(); });
    document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") now(); });
    open();
  },
  // info() tells the change count, and each notice the count after its change.
  countsChanges: true,
  imageUrl(root, until, dark) {
    let url = "/api/image.png?root=" + encodeURIComponent(root);
    if (until != null) url += "&until=" + encodeURIComponent(until);
    if (dark) url += "&theme=dark";
    return url;
  },
  async fetchImage(url) {
    const reply = await fetch(url, { cache: "no-store", headers: { "X-Kestrune-Key": key() || "" } });
    if (!reply.ok) throw await failure(reply);
    return reply.blob();
  },
  liveLabel: "Live",
  async open(id) {
    const reply = await post("/api/open?node=" + encodeURIComponent(id));
    let body;
    try { body = await reply.json(); } catch {
      throw new Error(`${reply.status} ${reply.statusText}`.trim());
    }
    if (!reply.ok) {
      const error = new Error((body && body.error) || `${reply.status} ${reply.statusText}`.trim());
      error.command = body && body.command;
      throw error;
    }
    return body;
  },
  cloudReports() {
    return getJSON("/api/cloud-reports");
  },
  async changeCloudReport(key, action) {
    const reply = await post("/api/cloud-reports?key=" + encodeURIComponent(key) + "&action=" + encodeURIComponent(action));
    if (!reply.ok) throw new Error(await reply.text().catch(() => String(reply.status)));
  },
};

export const source = pageSource || viewerSource;

// What the data source offers.
export const liveLabel = () => source.liveLabel || "Live";
export const canOpen = () => typeof source.open === "function";
export const fetchesImages = () => typeof source.fetchImage === "function";
export const imageUrl = (root, until, dark) => (typeof source.imageUrl === "function" ? source.imageUrl(root, until, dark) : null);
