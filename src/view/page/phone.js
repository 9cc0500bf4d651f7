// The phone's pages, the timeline drawer and the graph's height.
import { NARROW, matches } from "./constants.js";
import { S } from "./state.js";
import { $, clean, sessionRow } from "./dom.js";
import { nodeName, nodeOf } from "./names.js";
import { nodePaged, paged } from "./pages.js";

export function renderPage() {
  document.body.classList.toggle("paged", paged());
  document.body.classList.toggle("node-page", nodePaged());
  $("back").hidden = !paged();
  let label = "Sessions";
  if (nodePaged()) {
    const session = nodeOf(S.live, S.root) || (S.live && S.live.sessions && S.live.sessions[S.root]);
    label = session ? nodeName(session) : "Back";
  }
  $("back-label").textContent = clean(label);
  $("page-toggles").hidden = !paged() || nodePaged();
  renderDrawer();
  pageScroll();
}

// A page the phone moved to starts at its top; back on the list, the shown
// session's row is in view.
let lastPage = null;
function pageScroll() {
  if (S.page === lastPage) return;
  lastPage = S.page;
  if (paged()) window.scrollTo(0, 0);
  else if (matches(NARROW)) {
    const item = sessionRow(S.root);
    if (item) item.scrollIntoView({ block: "center" });
  }
}

function renderDrawer() {
  const narrow = matches(NARROW);
  document.body.classList.toggle("timeline-closed", narrow && !S.timelineOpen);
  const room = narrow && S.timelineOpen ? document.querySelector(".timeline").offsetHeight + 8 : 0;
  document.documentElement.style.setProperty("--timeline-room", `${room}px`);
}

// The graph takes what is left down to the bottom of what it may use.
export function sizeGraph() {
  const host = document.querySelector("#view .graph-host");
  if (!host) return;
  const narrow = matches(NARROW);
  const top = host.getBoundingClientRect().top;
  let bottom;
  if (narrow) {
    const room = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--timeline-room")) || 0;
    bottom = window.innerHeight - room;
  } else {
    bottom = $("main").getBoundingClientRect().bottom - 16;
  }
  const want = Math.round(Math.max(narrow ? 300 : 380, bottom - top - 12));
  if (Math.abs(host.offsetHeight - want) > 1) host.style.setProperty("height", `${want}px`);
}

