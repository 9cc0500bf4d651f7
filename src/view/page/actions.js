// What the reader does to the state: the session and node chosen, the
// details asked for, the list's filters and folders, the view and the
// drawers, a session opened in its app, an image saved, the cloud's reports
// read and dismissed. Each only changes the state (and the address); the page
// draws itself from it. The documents shown are feed.js's, the address and
// the phone's pages pages.js's.
import { NARROW, WIDE, matches } from "./constants.js";
import { S, drawNow, drawSoon, update } from "./state.js";
import { source } from "./source.js";
import { h } from "./dom.js";
import { appFilterOn, appsInUse, known } from "./model.js";
import { hashId, headingName, listedName, nodePaged, openPage, paged, pageMoved, pushState, transition } from "./pages.js";
import { listed, revealNeedsYou, setError, switchTo } from "./feed.js";

// Moving between sessions and nodes

// Shows session `id`: on a phone its page, its name moving there from the list.
export function selectRoot(id) {
  if (!known(S.live, id)) return;
  if (matches(NARROW) && !paged()) {
    transition(() => { switchTo(id); openPage(); drawNow(); }, () => listedName(id), headingName);
    return;
  }
  switchTo(id);
  openPage();
}

// Selects node `id` of the shown session: in the dialog if open, on a phone its page.
export function selectNode(id) {
  update({ selected: id });
  if (S.modal != null) update({ modal: id });
  else if (paged()) {
    pushState({ kestrunePage: true, kestruneNode: id }, nodePaged());
    pageMoved();
  }
}

// The address names another session: it is shown; one the page doesn't know
// yet gives way to the one shown before if the viewer doesn't know it either.
export function onHashChange() {
  const id = hashId();
  if (id == null || id === S.root) return;
  if (!known(S.live, id)) update({ returnTo: S.root });
  switchTo(id);
  openPage();
}

// The session chosen among the others in the graph, which it grows into.
export function chooseOther(id) {
  update({ chosenOther: id });
  selectRoot(id);
}

// The graph view's script is loaded: the page is drawn again with it.
export function d3Loaded() {
  drawSoon();
}

// The reader's choices

// Opens or closes the phone's timeline drawer.
export function setTimelineOpen(open) {
  update({ timelineOpen: open });
}

// Opens or closes the graph's legend.
export function setLegendOpen(open) {
  update({ legendOpen: open });
}

// Lists every session, or only the recent ones.
export function setShowAll(on) {
  update({ showAll: on });
}

// Folds or unfolds a folder of the list.
export function toggleFolder(folder) {
  const collapsed = new Set(S.collapsed);
  if (!collapsed.delete(folder)) collapsed.add(folder);
  update({ collapsed });
}

// Unticking "All apps" hides every app, which counts as none hidden.
export function chooseAllApps() {
  update({ hiddenApps: new Set() });
}

// Shows or hides the sessions of one app in the list.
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

// Shows or hides the completed sessions and nodes.
export function setShowDone(on) {
  update({ showDone: on });
}

// Shows the session as cards or as a graph.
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

// Shows node `id`'s details in the dialog, at its section `at` when given.
export function openModal(id, at) {
  update({ selected: id, modal: id, detailAt: { id, at } });
}

// Closes the details dialog.
export function closeModal() {
  update({ modal: null });
}

// Asks the viewer to open node `id`'s session in its app; the state tells how it went.
export async function openSession(id) {
  update({ opened: { id, busy: true } });
  try {
    await source.open(id);
    update({ opened: { id, done: true } });
  } catch (error) {
    update({ opened: { id, error: (error && error.message) || "Couldn’t open it.", command: (error && error.command) || null } });
  }
}

// Saves the picture at `url` as a file named `name`.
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

// The cloud's reports

// Fetches what the cloud reports, none when it can't be asked.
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

