// The session list: sessions by folder, the filters that choose them, and
// the counter of those that need you.
import { reducedMotion } from "./constants.js";
import { S } from "./state.js";
import { $, ARROW_DOWN, ARROW_UP, CHEVRON_DOWN, CHEVRON_RIGHT, h, redraw, restartAnimation, scrollerOf, sessionRow, svgIcon } from "./dom.js";
import { appName, plural } from "./names.js";
import { ago } from "./times.js";
import { appIcon, dot } from "./marks.js";
import { appFilterOn, appsInUse, folderGroups, listName, sessionLook, sessionStatus } from "./model.js";
import { listed } from "./feed.js";
import { chooseAllApps, chooseApp, selectRoot, stepAttention, toggleFolder } from "./actions.js";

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
    type: "button", class: classes, "data-id": session.id, "data-key": session.id, "aria-current": shown ? "true" : null,
    onclick: () => selectRoot(session.id),
  },
    dot(sessionLook(session)),
    h("span", { class: "session-body" },
      h("span", { class: "name-row" },
        h("span", { class: "name", title: name }, appIcon(session.provider), h("span", { class: "name-text", dir: "auto" }, name)),
        h("span", { class: "ago" }, ago(session.last_event_at))),
      h("span", { class: ("status " + status.kind).trim(), dir: "auto" }, status.text),
      meta ? h("span", { class: "meta" }, meta) : null));
}

function sessionItems(doc, ids) {
  if (!doc) return [];
  if (!ids.length) {
    const count = (doc.roots || []).filter((id) => doc.sessions && doc.sessions[id]).length;
    let note = "No sessions yet.";
    if (count && appFilterOn(doc, S)) note = "No sessions to show from the apps chosen.";
    else if (count) note = plural(count, S.showDone ? "older session" : "older or completed session") + " hidden.";
    return [h("p", { class: "note" }, note)];
  }
  return folderGroups(doc, ids).map(({ folder, name, sessions }) => {
    const open = !S.collapsed.has(folder);
    const waiting = open ? 0 : sessions.filter((id) => doc.sessions[id].needs_you).length;
    return h("section", { class: "folder", "data-key": folder },
      h("button", {
        type: "button", class: "folder-head", "data-id": folder, "aria-expanded": open ? "true" : "false",
        title: folder || "Sessions with no folder recorded",
        onclick: () => toggleFolder(folder),
      },
        svgIcon(open ? CHEVRON_DOWN : CHEVRON_RIGHT),
        h("span", { class: "folder-name", dir: "auto" }, name),
        waiting ? h("span", { class: "dot input_required", title: waiting === 1 ? "A session needs you" : `${waiting} sessions need you` }) : null,
        h("span", { class: "count", "aria-label": plural(sessions.length, "session") }, String(sessions.length))),
      open ? sessions.map((id) => sessionItem(doc.sessions[id])) : null);
  });
}

// Rows are matched to the sessions they show, not to their places, and the
// row being read stays where it is on screen, in every browser (Safari has no
// scroll anchoring of its own): a session added above it moves nothing.
export function renderList() {
  const doc = S.live;
  const ids = listed(doc);
  const list = $("session-list");
  const place = readingPlace(list);
  $("show-all").checked = S.showAll;
  $("show-done").checked = S.showDone;
  $("show-done-page").checked = S.showDone;
  renderAppFilter(doc);
  renderAttention(doc, ids);
  redraw(list, sessionItems(doc, ids));
  keepPlace(place);
  spotlight();
}

const ROWS = "button.session, .folder-head";

// Whether what holds the list has been scrolled since the page opened: until
// then it is at its top, and nothing is measured before a draw.
let scrolled = false;

// The rows the reader may be reading and where they are on screen: the one
// with focus first when it is in view, then those in view, top down. None
// when the list is scrolled to its top (what arrives there is to be seen) or
// isn't on screen.
function readingPlace(list) {
  if (!scrolled || !list.querySelector(ROWS)) return null;
  const scroller = scrollerOf(list);
  if (!scroller || scroller.scrollTop <= 0) return null;
  const view = scroller === document.scrollingElement ? { top: 0, bottom: window.innerHeight } : scroller.getBoundingClientRect();
  const rows = [];
  const inView = (el) => {
    const box = el.getBoundingClientRect();
    if (box.height > 0 && box.bottom > view.top && box.top < view.bottom) rows.push({ el, top: box.top });
    return box.top < view.bottom;
  };
  const focused = document.activeElement;
  if (focused && list.contains(focused) && focused.matches(ROWS)) inView(focused);
  const sessions = list.querySelectorAll("button.session");
  for (const el of sessions.length ? sessions : list.querySelectorAll(ROWS)) if (!inView(el)) break;
  return rows.length ? { scroller, rows } : null;
}

// Scrolls the list back by as much as the first of those rows still listed moved.
function keepPlace(place) {
  if (!place) return;
  const row = place.rows.find((r) => r.el.isConnected);
  if (!row) return;
  const moved = row.el.getBoundingClientRect().top - row.top;
  if (Math.abs(moved) >= 0.5) place.scroller.scrollTop += moved;
}

// The session the attention counter stepped to, brought into view once a step.
let spotlit = null;
function spotlight() {
  if (S.spotlight === spotlit) return;
  spotlit = S.spotlight;
  const item = sessionRow(spotlit && spotlit.id);
  if (item) {
    item.scrollIntoView({ block: "center", behavior: reducedMotion() ? "auto" : "smooth" });
    restartAnimation(item, "spotlight");
  }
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
  const on = appFilterOn(doc, S);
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

// The list's own controls and scrolling.
export function wireList() {
  document.addEventListener("scroll", (event) => {
    const at = event.target === document ? document.documentElement : event.target;
    if (at.contains && at.contains($("session-list"))) scrolled = true;
  }, { capture: true, passive: true });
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

