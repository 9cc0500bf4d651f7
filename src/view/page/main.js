"use strict";
// The viewer's page: the session list, the chosen session's tree and its
// timeline, kept current from the viewer's change stream. Plain JavaScript
// under the viewer's content security policy: no inline script or style, every
// style set through the CSSOM, and text from models only ever inserted as text.
// tools/build-app.mjs bundles these modules into src/view/assets/app.js.
import { CLOUD_REPORTS_EVERY, LIST_EVERY_MS, NARROW } from "./constants.js";
import { S, update } from "./state.js";
import { source } from "./source.js";
import { $ } from "./dom.js";
import { renderAll, renderView } from "./render.js";
import { connect, onHashChange, scheduleRefresh } from "./refresh.js";
import { renderList, setShowDone, wireAppFilter } from "./list.js";
import { loadCloudReports } from "./cloud.js";
import { closePage, onPopState, pageFromAddress, renderPage, setTimelineOpen, sizeGraph } from "./phone.js";
import { wireTimeline } from "./timeline.js";

function wireControls() {
  const showAll = $("show-all");
  showAll.checked = S.showAll;
  showAll.addEventListener("change", () => { update({ showAll: showAll.checked }); renderList(); });
  $("show-done").checked = S.showDone;
  $("show-done-page").checked = S.showDone;
  $("show-done").addEventListener("change", (e) => setShowDone(e.target.checked));
  $("show-done-page").addEventListener("change", (e) => setShowDone(e.target.checked));
  wireAppFilter();
  wireTimeline();
  window.addEventListener("hashchange", onHashChange);
  window.addEventListener("popstate", onPopState);
  $("back").addEventListener("click", closePage);
  $("timeline-hide").addEventListener("click", () => setTimelineOpen(false));
  if (window.matchMedia) {
    window.matchMedia(NARROW).addEventListener("change", () => { renderPage(); renderView(); });
  }
  window.addEventListener("resize", sizeGraph);
}

function main() {
  wireControls();
  pageFromAddress();
  renderAll();
  Promise.resolve().then(() => source.info()).then((info) => {
    update({ info: info || null });
    if (info && typeof info.now_ms === "number") update({ skew: info.now_ms - Date.now() });
    renderView();
  }, () => { /* the first refresh reports it */ });
  connect();
  scheduleRefresh();
  setInterval(renderList, LIST_EVERY_MS);
  if (typeof source.cloudReports === "function") {
    loadCloudReports();
    setInterval(loadCloudReports, CLOUD_REPORTS_EVERY);
  }
}

main();
