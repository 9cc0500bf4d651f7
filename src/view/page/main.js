"use strict";
// The viewer's page: the session list, the chosen session's tree (as cards,
// or a graph among the other sessions), its details and its timeline, kept
// current from the viewer's change stream. Plain JavaScript
// under the viewer's content security policy: no inline script or style, every
// style set through the CSSOM, and text from models only ever inserted as text.
// tools/build-app.mjs bundles these modules into src/view/assets/app.js.
//
// One direction: the state (state.js) is changed only by update; the
// actions change it for the data (feed.js), the address and the phone's pages
// (pages.js) and the reader (actions.js); the views only draw from it, the
// whole page at once (render.js, which alone knows them; the overview of the
// other sessions, others.js, is a part of the graph view), as the reader's
// input is handled or else at the next frame; the model (model.js) works out
// what they show.
import { CLOUD_REPORTS_EVERY, LIST_EVERY_MS } from "./constants.js";
import { drawNow, drawSoon, drawWith, startWith } from "./state.js";
import { $ } from "./dom.js";
import { renderAll, wireViews } from "./render.js";
import { closePage, onPopState, pageFromAddress } from "./pages.js";
import { connect, firstAsked, scheduleRefresh } from "./feed.js";
import { loadCloudReports, onHashChange, setShowAll, setShowDone, setTimelineOpen } from "./actions.js";
import { source } from "./source.js";
import { readyClock } from "./times.js";

function wireControls() {
  const showAll = $("show-all");
  showAll.addEventListener("change", () => setShowAll(showAll.checked));
  $("show-done").addEventListener("change", (e) => setShowDone(e.target.checked));
  $("show-done-page").addEventListener("change", (e) => setShowDone(e.target.checked));
  wireViews();
  window.addEventListener("hashchange", onHashChange);
  window.addEventListener("popstate", onPopState);
  $("back").addEventListener("click", closePage);
  $("timeline-hide").addEventListener("click", () => setTimelineOpen(false));
  // The page's size (and with it the media it matches) is read as it is drawn.
  window.addEventListener("resize", () => drawSoon());
  // What the reader does is on the page once the browser has handled it, not
  // a frame later: a change made by an input's handlers is drawn as they end.
  for (const type of ["click", "keydown", "change", "input"]) window.addEventListener(type, () => drawNow());
}

// The address may choose the view for this page alone.
function fromAddress() {
  const asked = new URLSearchParams(location.search).get("view");
  if (asked === "graph" || asked === "cards") startWith({ view: asked });
}

function main() {
  fromAddress();
  wireControls();
  pageFromAddress();
  drawWith(renderAll);
  // The first refresh asks the viewer's info, which sets the clock's skew too.
  connect();
  scheduleRefresh();
  // The times' formatters, slow to make, are made while the first document
  // is on its way: once it has been asked for, which waits for the count.
  firstAsked.then(() => setTimeout(readyClock, 0));
  // The list's "2m ago" texts stay current.
  setInterval(() => drawSoon(), LIST_EVERY_MS);
  if (typeof source.cloudReports === "function") {
    loadCloudReports();
    setInterval(loadCloudReports, CLOUD_REPORTS_EVERY);
  }
}

main();
