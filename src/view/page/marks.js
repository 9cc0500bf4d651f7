// App marks, state dots and pills.
import { STATE_LABEL } from "./constants.js";
import { h } from "./dom.js";
import { appName } from "./names.js";

function tile(fill, inner, extra = "") {
  return `<rect x="0.5" y="0.5" width="15" height="15" rx="${extra ? 3.5 : 4}" fill="${fill}"${extra}/>${inner}`;
}

const MARK_SVG = {
  "claude-code": tile("#D97757",
    `<g stroke="#fff" stroke-width="1.6" stroke-linecap="round">` +
    `<path d="M8 3.2v9.6M3.2 8h9.6M4.61 4.61l6.78 6.78M11.39 4.61l-6.78 6.78"/></g>`),
  codex: tile("#ffffff",
    `<g fill="none" stroke="#000" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">` +
    `<path d="M8 3.1a2.4 2.4 0 0 1 4.1 1.7 2.4 2.4 0 0 1 .8 4.3 2.4 2.4 0 0 1-3.3 3.2 2.4 2.4 0 0 1-4.3.5 2.4 2.4 0 0 1-2.7-3.7A2.4 2.4 0 0 1 4.1 4 2.4 2.4 0 0 1 8 3.1z"/>` +
    `<path d="M6.3 6.6 8 9l1.7-2.4"/></g>`, ` stroke="#d4d4d4"`),
  gemini:
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#4285F4"/><stop offset="1" stop-color="#9B72CB"/></linearGradient></defs>` +
    `<path d="M8 0C8.6 4.4 11.6 7.4 16 8 11.6 8.6 8.6 11.6 8 16 7.4 11.6 4.4 8.6 0 8 4.4 7.4 7.4 4.4 8 0z" fill="url(#g)"/>`,
  cursor: tile("#14120B",
    `<path d="M8 2.6 12.7 5.3v5.4L8 13.4 3.3 10.7V5.3z" fill="none" stroke="#EDECEC" stroke-width="1.1" stroke-linejoin="round"/>` +
    `<path d="M3.3 5.3 8 8l4.7-2.7M8 8v5.4" fill="none" stroke="#EDECEC" stroke-width="1.1" stroke-linejoin="round"/>` +
    `<path d="M8 8 12.7 5.3 8 2.6 3.3 5.3z" fill="#EDECEC"/>`),
  run: tile("#6b7280", `<path d="M6 4.6v6.8L11.4 8z" fill="#fff"/>`),
};

function letterMark(provider) {
  const first = appName(provider).charAt(0).toUpperCase();
  const letter = /^[A-Z0-9]$/.test(first) ? first : "?";
  return tile("#6b7280",
    `<text x="8" y="11.6" text-anchor="middle" font-family="sans-serif" font-weight="700" font-size="10" fill="#fff">${letter}</text>`);
}

const markUrls = new Map();
export function markUrl(provider) {
  let url = markUrls.get(provider);
  if (!url) {
    const inner = Object.hasOwn(MARK_SVG, provider) ? MARK_SVG[provider] : letterMark(provider);
    url = "data:image/svg+xml," + encodeURIComponent(
      `<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">${inner}</svg>`);
    markUrls.set(provider, url);
  }
  return url;
}

export function appIcon(provider) {
  const name = appName(provider);
  return h("img", { class: "app-icon", src: markUrl(provider), width: 16, height: 16, alt: name, title: name });
}


// A big session draws thousands of dots and pills: each is a copy of the
// first of its state.
const dots = new Map();
const pills = new Map();
const copy = (made, state, make) => {
  if (!made.has(state)) made.set(state, make());
  return made.get(state).cloneNode(true);
};

export function dot(state) {
  return copy(dots, state, () => h("span", { class: `dot ${state}`, "aria-hidden": "true" }));
}
export function statePill(state) {
  return copy(pills, state, () => h("span", { class: `pill ${state}` }, STATE_LABEL[state] || state));
}

// The button that opens the timeline drawer.
export function timelineButton(onclick) {
  return h("button", { type: "button", class: "btn timeline-open", title: "Show the timeline", "aria-label": "Show the timeline",
    onclick },
  h("svg", { viewBox: "0 0 24 24", width: 20, height: 20, "aria-hidden": "true" },
    h("line", { x1: 3, y1: 12, x2: 21, y2: 12, stroke: "currentColor", "stroke-width": 2, "stroke-linecap": "round" }),
    h("circle", { cx: 15, cy: 12, r: 4.5, fill: "currentColor" })));
}
