// The session list: sessions by folder, the filters that choose them, and
// the counter of those that need you.
import { NARROW, RECENT_MS, STATE_LABEL, matches, reducedMotion } from "./constants.js";
import { S, update } from "./state.js";
import { $, ARROW_DOWN, ARROW_UP, CHEVRON_DOWN, CHEVRON_RIGHT, h, redraw, svgIcon } from "./dom.js";
import { basename, isDone, nodeName, plural, short } from "./names.js";
import { ago, serverNow } from "./times.js";
import { appIcon, appName, dot } from "./marks.js";
import { renderView } from "./render.js";
import { selectRoot, switchTo } from "./refresh.js";

function appsInUse(doc) {
  const counts = new Map();
  for (const id of (doc && doc.roots) || []) {
    const session = doc.sessions && doc.sessions[id];
    if (session) counts.set(session.provider, (counts.get(session.provider) || 0) + 1);
  }
  return Array.from(counts, ([provider, count]) => ({ provider, count }))
    .sort((a, b) => b.count - a.count || appName(a.provider).localeCompare(appName(b.provider)));
}

function appFilterOn(doc) {
  if (!S.hiddenApps.size) return false;
  const apps = appsInUse(doc);
  return apps.length > 1 && !apps.every((app) => S.hiddenApps.has(app.provider));
}

export function visibleRoots(doc) {
  if (!doc) return [];
  const filtering = appFilterOn(doc);
  const now = serverNow();
  return (doc.roots || []).filter((id) => {
    const session = doc.sessions && doc.sessions[id];
    if (!session) return false;
    if (id === S.root) return true;
    if (filtering && S.hiddenApps.has(session.provider)) return false;
    if (!S.showDone && isDone(session.state) && !session.busy) return false;
    if (!S.showAll && now - Date.parse(session.last_event_at) > RECENT_MS) return false;
    return true;
  });
}

function folderGroups(doc, ids) {
  const groups = new Map();
  for (const id of ids) {
    const folder = doc.sessions[id].cwd || "";
    if (!groups.has(folder)) groups.set(folder, []);
    groups.get(folder).push(id);
  }
  const lastParts = new Map();
  for (const folder of groups.keys()) {
    const last = basename(folder);
    if (last != null) lastParts.set(last, (lastParts.get(last) || 0) + 1);
  }
  return Array.from(groups, ([folder, sessions]) => {
    const parts = folder.split(/[\\/]/).filter(Boolean);
    let name = "No folder";
    if (parts.length) {
      name = parts[parts.length - 1];
      if (lastParts.get(name) > 1 && parts.length > 1) name = parts.slice(-2).join("/");
    }
    return { folder, name, sessions };
  });
}

export function sessionLook(session) {
  if (session.needs_you) return "input_required";
  if (session.busy && session.state === "idle") return "working";
  return session.state;
}

function listName(session) {
  if (session.title) return session.title;
  if (session.purpose || session.parent) return nodeName(session);
  return "Session " + short(session.id);
}

// The one line on how a session is doing, as the list and the other sessions show it.
export function sessionStatus(session) {
  if (session.needs_you) {
    return { text: "Needs you: " + (session.needs_you.attention || nodeName(session.needs_you)), kind: "attention" };
  }
  if (session.deadlocked) return { text: "Deadlocked: waiting on a session that waits on it", kind: "problem" };
  if (session.stuck) {
    const stuck = session.stuck.id === session.id ? "no activity" : nodeName(session.stuck);
    return { text: "Looks stuck: " + stuck, kind: "problem" };
  }
  return { text: session.headline || STATE_LABEL[session.state] || session.state || "", kind: "" };
}

function sessionItem(session) {
  const shown = session.id === S.root;
  const needsYou = !!session.needs_you;
  const name = listName(session);
  const status = sessionStatus(session);
  const tasks = session.tasks || 0;
  const meta = [
    session.host,
    session.provider,
    session.agents ? plural(session.agents, "agent") : "",
    session.background_agents ? plural(session.background_agents, "background agent") : "",
    tasks ? `tasks ${tasks - (session.open_tasks || 0)}/${tasks}` : "",
  ].filter(Boolean).join(" · ");
  const classes = ["session", shown && "selected", needsYou && "needs-you",
    needsYou && S.attentionAt === session.id && "spotlight"].filter(Boolean).join(" ");
  return h("button", {
    type: "button", class: classes, "data-id": session.id, "aria-current": shown ? "true" : null,
    onclick: () => selectRoot(session.id),
  },
    dot(sessionLook(session)),
    h("span", { class: "session-body" },
      h("span", { class: "name-row" },
        h("span", { class: "name", title: name }, appIcon(session.provider), h("span", { class: "name-text" }, name)),
        h("span", { class: "ago" }, ago(session.last_event_at))),
      h("span", { class: ("status " + status.kind).trim() }, status.text),
      meta ? h("span", { class: "meta" }, meta) : null));
}

function sessionItems(doc, ids) {
  if (!doc) return [];
  if (!ids.length) {
    const count = (doc.roots || []).filter((id) => doc.sessions && doc.sessions[id]).length;
    let note = "No sessions yet.";
    if (count && appFilterOn(doc)) note = "No sessions to show from the apps chosen.";
    else if (count) note = plural(count, S.showDone ? "older session" : "older or completed session") + " hidden.";
    return [h("p", { class: "note" }, note)];
  }
  return folderGroups(doc, ids).map(({ folder, name, sessions }) => {
    const open = !S.collapsed.has(folder);
    const waiting = open ? 0 : sessions.filter((id) => doc.sessions[id].needs_you).length;
    return h("section", { class: "folder" },
      h("button", {
        type: "button", class: "folder-head", "data-id": folder, "aria-expanded": open ? "true" : "false",
        title: folder || "Sessions with no folder recorded",
        onclick: () => toggleFolder(folder),
      },
        svgIcon(open ? CHEVRON_DOWN : CHEVRON_RIGHT),
        h("span", { class: "folder-name" }, name),
        waiting ? h("span", { class: "dot input_required", title: waiting === 1 ? "A session needs you" : `${waiting} sessions need you` }) : null,
        h("span", { class: "count", "aria-label": plural(sessions.length, "session") }, String(sessions.length))),
      open ? sessions.map((id) => sessionItem(doc.sessions[id])) : null);
  });
}

function toggleFolder(folder) {
  const collapsed = new Set(S.collapsed);
  if (!collapsed.delete(folder)) collapsed.add(folder);
  update({ collapsed });
  renderList();
}

export function renderList() {
  const doc = S.live;
  const ids = visibleRoots(doc);
  renderAppFilter(doc);
  renderAttention(doc, ids);
  redraw($("session-list"), sessionItems(doc, ids));
}

// The Apps menu.
let appMenuKey = null;

function renderAppFilter(doc) {
  const details = $("app-filter");
  const apps = appsInUse(doc);
  if (apps.length < 2) {
    details.open = false;
    details.hidden = true;
    return;
  }
  details.hidden = false;
  const menu = details.querySelector(".app-menu");
  const key = apps.map((app) => `${app.provider}\u0000${app.count}`).join("\u0001");
  if (key !== appMenuKey) {
    appMenuKey = key;
    redraw(menu, [
      h("label", { class: "app-choice all" },
        h("input", { type: "checkbox", "data-id": "", class: "app-box", onchange: chooseAllApps }),
        "All apps"),
      h("hr"),
      apps.map((app) => h("label", { class: "app-choice" },
        h("input", { type: "checkbox", class: "app-box", "data-id": app.provider, onchange: (e) => chooseApp(app.provider, e.target.checked) }),
        appIcon(app.provider),
        h("span", { class: "app-name" }, appName(app.provider)),
        h("span", { class: "count" }, String(app.count)))),
    ]);
  }
  const on = appFilterOn(doc);
  const shown = apps.filter((app) => !on || !S.hiddenApps.has(app.provider));
  for (const box of menu.querySelectorAll("input.app-box")) {
    const provider = box.getAttribute("data-id");
    if (provider === "") {
      box.checked = shown.length === apps.length;
      box.indeterminate = shown.length > 0 && shown.length < apps.length;
    } else {
      box.checked = !on || !S.hiddenApps.has(provider);
    }
  }
  $("app-filter-label").textContent = shown.length === apps.length ? "All"
    : shown.length <= 2 ? shown.map((app) => appName(app.provider)).join(", ")
    : `${shown.length} of ${apps.length}`;
  if (details.open) placeAppMenu();
}

// Unticking "All apps" hides every app, which counts as none hidden.
function chooseAllApps() {
  update({ hiddenApps: new Set() });
  renderList();
}

function chooseApp(provider, shown) {
  const apps = appsInUse(S.live).map((app) => app.provider);
  // A choice made while the filter is off starts from every app shown.
  const hidden = new Set(appFilterOn(S.live) ? S.hiddenApps : []);
  if (shown) hidden.delete(provider);
  else hidden.add(provider);
  update({ hiddenApps: apps.every((app) => hidden.has(app)) ? new Set() : hidden });
  renderList();
}

function placeAppMenu() {
  const details = $("app-filter");
  const menu = details.querySelector(".app-menu");
  const button = details.querySelector("summary").getBoundingClientRect();
  const width = menu.offsetWidth;
  const right = window.innerWidth - 8;
  let left = button.left;
  if (left + width > right) left = button.right - width;
  left = Math.max(8, Math.min(left, right - width));
  const top = Math.max(8, Math.min(button.bottom + 6, window.innerHeight - 8 - menu.offsetHeight));
  menu.style.setProperty("left", `${Math.round(left)}px`);
  menu.style.setProperty("top", `${Math.round(top)}px`);
}

export function wireAppFilter() {
  const details = $("app-filter");
  details.addEventListener("toggle", () => { if (details.open) placeAppMenu(); });
  window.addEventListener("resize", () => { if (details.open) placeAppMenu(); });
  document.addEventListener("scroll", () => { if (details.open) placeAppMenu(); }, true);
  document.addEventListener("click", (event) => {
    if (details.open && !details.contains(event.target)) details.open = false;
  });
  details.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !details.open) return;
    details.open = false;
    details.querySelector("summary").focus();
    event.preventDefault();
  });
}

// The counter of the listed sessions that need you.
function renderAttention(doc, ids) {
  const box = $("attention");
  const waiting = ids.filter((id) => doc.sessions[id].needs_you);
  box.hidden = !waiting.length;
  if (!waiting.length) { redraw(box, []); return; }
  const at = waiting.indexOf(S.attentionAt);
  const label = at >= 0 ? `${at + 1} of ${waiting.length} need you`
    : waiting.length === 1 ? "1 session needs you" : `${waiting.length} sessions need you`;
  redraw(box, [
    dot("input_required"),
    h("span", { class: "attention-label" }, label),
    h("button", { type: "button", class: "attention-prev", "data-id": "prev", "aria-label": "Previous session that needs you",
      title: "Previous session that needs you", onclick: () => stepAttention(-1) }, svgIcon(ARROW_UP)),
    h("button", { type: "button", class: "attention-next", "data-id": "next", "aria-label": "Next session that needs you",
      title: "Next session that needs you", onclick: () => stepAttention(1) }, svgIcon(ARROW_DOWN)),
  ]);
}

function stepAttention(step) {
  const doc = S.live;
  const waiting = visibleRoots(doc).filter((id) => doc.sessions[id].needs_you);
  if (!waiting.length) return;
  const at = waiting.indexOf(S.attentionAt);
  const next = at < 0 ? (step > 0 ? 0 : waiting.length - 1) : (at + step + waiting.length) % waiting.length;
  const id = waiting[next];
  update({ attentionAt: id });
  const folder = doc.sessions[id].cwd || "";
  if (S.collapsed.has(folder)) update({ collapsed: new Set([...S.collapsed].filter((f) => f !== folder)) });
  renderList();
  const item = Array.from($("session-list").querySelectorAll("button.session")).find((el) => el.getAttribute("data-id") === id);
  if (item) {
    item.scrollIntoView({ block: "center", behavior: reducedMotion() ? "auto" : "smooth" });
    item.classList.remove("spotlight");
    void item.offsetWidth;
    item.classList.add("spotlight");
  }
  if (!matches(NARROW)) {
    update({ showNeedsYou: id });
    if (S.root !== id) switchTo(id);
    else renderView();
  }
}

// The first node of a session's tree that needs the person, breadth first.
export function needsYouIn(graph, id) {
  const seen = new Set();
  const queue = [id];
  while (queue.length) {
    const next = queue.shift();
    const node = graph.nodes && graph.nodes[next];
    if (!node || seen.has(next)) continue;
    seen.add(next);
    if (node.state === "input_required") return next;
    queue.push(...(node.children || []));
  }
  return id;
}

export function setShowDone(on) {
  update({ showDone: on });
  $("show-done").checked = on;
  $("show-done-page").checked = on;
  renderList();
  renderView();
}
