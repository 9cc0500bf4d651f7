// Page-level drawing: everything, the view, and the mode pill.
import { S } from "./state.js";
import { liveLabel } from "./source.js";
import { $, h, redraw } from "./dom.js";
import { clock } from "./times.js";
import { renderList } from "./list.js";
import { renderMain } from "./cards.js";
import { renderDetail } from "./details.js";
import { renderPage, sizeGraph } from "./phone.js";
import { renderTimeline } from "./timeline.js";

export function renderAll() {
  renderPage();
  renderMode();
  renderList();
  renderView();
  renderTimeline();
}

export function renderView() {
  renderMain();
  renderDetail();
  sizeGraph();
}

export function renderMode() {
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

