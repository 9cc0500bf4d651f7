// Page-level drawing: the one draw of the whole page from the state, which
// the state runs as the reader's input is handled or at the next frame; a
// draw of so many new cards that it leaves the details for later draws again
// at the frame after. It alone knows the views (the overview of the other
// sessions is a part of the graph view).
import { S } from "./state.js";
import { $, h, redraw, withCode } from "./dom.js";
import { clock } from "./times.js";
import { liveLabel } from "./source.js";
import { renderList, wireList } from "./list.js";
import { renderMain } from "./cards.js";
import { followScrolls } from "./reach.js";
import { renderGraph, stopForces } from "./graph.js";
import { renderDetail } from "./details.js";
import { renderPage, sizeGraph } from "./phone.js";
import { renderTimeline, wireTimeline } from "./timeline.js";
import { renderCloudAlerts } from "./cloud.js";

// So many cards drawn anew that the details wait for the next frame.
const MANY_NEW_CARDS = 300;

// What measures the page draws before the views: measured after, it would
// lay out a big session's cards then and there. Gives whether a part of the
// page was left for the next frame.
export function renderAll() {
  renderPage();
  renderMode();
  renderBanner();
  renderTimeline();
  renderList();
  const later = renderView();
  renderCloudAlerts();
  return later;
}

// A big session's cards are painted first, its details (thousands of spawns
// and waits to style and lay out) at the next frame.
function renderView() {
  const { host, args, fresh } = renderMain();
  if (host) renderGraph(host, args);
  else stopForces();
  const later = fresh >= MANY_NEW_CARDS;
  if (!later) renderDetail();
  sizeGraph();
  return later;
}

function renderMode() {
  let pill;
  if (!S.connected) {
    pill = h("span", { class: "mode offline" }, h("span", { class: "dot", "aria-hidden": "true" }), "Reconnecting…");
  } else if (S.following) {
    pill = h("span", { class: "mode live" }, h("span", { class: "dot", "aria-hidden": "true" }), liveLabel());
  } else {
    const stop = S.stops[S.pos];
    pill = h("span", { class: "mode past" }, h("span", { class: "dot", "aria-hidden": "true" }),
      "Viewing " + (stop ? clock(stop.ts) : "the past"));
  }
  redraw($("mode"), [pill]);
}

// What went wrong, with the commands it names as code.
function renderBanner() {
  const banner = $("banner");
  redraw(banner, S.error ? withCode(S.error) : []);
  banner.hidden = !S.error;
}

// The views' own controls, once.
export function wireViews() {
  wireList();
  wireTimeline();
  followScrolls();
}
