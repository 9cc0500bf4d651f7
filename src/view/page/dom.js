// Safe elements and redraws: text from models is only ever text, and a
// redraw changes only what differs.
import { PULSE_MS } from "./constants.js";

const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// Control characters become spaces; the marks, overrides and isolates that
// steer the direction of text go.
export function clean(text) {
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f]/g, " ").replace(BIDI, "");
}

// Text shown preformatted (a log, a finding's detail, a message's body), as
// a text node for h(): cleaned the same, but its line feeds and tabs stay.
export function block(text) {
  return document.createTextNode(String(text).replace(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g, " ").replace(BIDI, ""));
}

export const SVG_NS = "http://www.w3.org/2000/svg";
const SVG_TAGS = new Set(["svg", "path", "circle", "rect", "line", "g", "polyline", "text", "image"]);
// Set as properties, since their attributes only give the starting value.
const PROPERTIES = new Set(["checked", "indeterminate", "value", "disabled"]);

// The event handlers h() gave each element, by name, for a redraw to move.
const handlersOf = new WeakMap();

// A new element. Text kids are inserted as text, never as markup; `style` is an
// object of properties set through the CSSOM (a style attribute would break
// the content security policy). A big session makes tens of thousands at
// once: no copies of `props` are made.
export function h(tag, props, ...kids) {
  const el = SVG_TAGS.has(tag) ? document.createElementNS(SVG_NS, tag) : document.createElement(tag);
  for (const name in props) {
    const value = props[name];
    if (value == null || value === false) continue;
    if (name === "class") {
      el.setAttribute("class", clean(value));
    } else if (name === "style") {
      for (const prop in value) if (value[prop] != null) el.style.setProperty(prop, String(value[prop]));
    } else if (name.startsWith("on")) {
      el[name] = value;
      const handlers = handlersOf.get(el);
      if (handlers) handlers.push(name);
      else handlersOf.set(el, [name]);
    } else if (PROPERTIES.has(name)) {
      el[name] = value;
      if (name !== "indeterminate") el.setAttribute(name, value === true ? "" : clean(value));
    } else {
      el.setAttribute(name, value === true ? "" : clean(value));
    }
  }
  append(el, kids);
  return el;
}

function append(el, kids) {
  for (const kid of kids) {
    if (kid == null || kid === false) continue;
    if (Array.isArray(kid)) append(el, kid);
    else if (kid instanceof Node) el.appendChild(kid);
    else el.appendChild(document.createTextNode(clean(kid)));
  }
}

// A stand-in for an element already on the page that a redraw puts in its new
// place as it is, since nothing it shows has changed (see keepAsIs).
let standIns = [];

export function keepAsIs(el) {
  const mark = document.createComment("");
  mark.kept = el;
  standIns.push(mark);
  return mark;
}

// Puts the kept elements where their stand-ins ended up.
export function placeKept() {
  for (const mark of standIns) if (mark.isConnected) mark.replaceWith(mark.kept);
  standIns = [];
}

export function flat(kids, out = []) {
  for (const kid of kids) {
    if (kid == null || kid === false) continue;
    if (Array.isArray(kid)) flat(kid, out);
    else out.push(kid instanceof Node ? kid : document.createTextNode(clean(kid)));
  }
  return out;
}

// Makes el's children look like kids, keeping every child that is still there
// so that focus, selected text and running animations survive. A child with
// a `data-key` is matched to the one with the same key wherever it is, not
// to the one in its place: rows added above others leave those as they are.
function morph(el, kids) {
  const next = flat(kids);
  const keyed = new Map();
  for (const child of el.children) {
    const key = child.getAttribute("data-key");
    if (key != null) keyed.set(key, child);
  }
  let i = 0;
  for (; i < next.length; i++) {
    const want = next[i];
    const have = el.childNodes[i];
    if (want.kept) {
      if (have !== want.kept) el.insertBefore(want.kept, have || null);
      continue;
    }
    const key = want.nodeType === Node.ELEMENT_NODE ? want.getAttribute("data-key") : null;
    const match = key != null ? keyed.get(key) : null;
    if (match && same(match, want)) {
      keyed.delete(key);
      if (match !== have) el.insertBefore(match, have || null);
      patch(match, want);
      continue;
    }
    if (have && (key != null || (have.nodeType === Node.ELEMENT_NODE && have.hasAttribute("data-key")))) {
      el.insertBefore(want, have);
      continue;
    }
    if (!have) { el.appendChild(want); continue; }
    if (!same(have, want)) { el.replaceChild(want, have); continue; }
    if (have.nodeType === Node.TEXT_NODE) {
      if (have.data !== want.data) have.data = want.data;
      continue;
    }
    patch(have, want);
  }
  while (el.childNodes.length > next.length) el.removeChild(el.lastChild);
}

function same(a, b) {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== Node.ELEMENT_NODE) return a.nodeType === Node.TEXT_NODE;
  return a.tagName === b.tagName && a.hasAttribute("data-keep") === b.hasAttribute("data-keep");
}

function patch(have, want) {
  // A `data-keep` element belongs to the code that draws into it: the classes
  // and size that code gave it stay, as does its inside.
  if (have.hasAttribute("data-keep")) return;
  const old = have.attributes;
  for (let i = old.length - 1; i >= 0; i--) {
    const name = old[i].name;
    if (name !== "style" && !want.hasAttribute(name)) have.removeAttribute(name);
  }
  const wanted = want.attributes;
  for (let i = 0; i < wanted.length; i++) {
    const { name, value } = wanted[i];
    if (name !== "style" && have.getAttribute(name) !== value) have.setAttribute(name, value);
  }
  // Styles only through the CSSOM: a style attribute would break the policy.
  if ((have.hasAttribute("style") || want.hasAttribute("style")) && have.style.cssText !== want.style.cssText) {
    have.style.cssText = want.style.cssText;
  }
  const had = handlersOf.get(have);
  const given = handlersOf.get(want);
  if (had || given) {
    for (const name of had || []) have[name] = null;
    for (const name of given || []) have[name] = want[name];
    if (given) handlersOf.set(have, given);
    else handlersOf.delete(have);
  }
  if (have.tagName === "INPUT") {
    for (const name of PROPERTIES) if (have[name] !== want[name]) have[name] = want[name];
  }
  if (have.firstChild || want.firstChild) morph(have, Array.from(want.childNodes));
}

// A control's identity: what it stands for, not where it is.
function controlKey(el) {
  if (!el || !el.isConnected || !el.getAttribute) return null;
  const id = el.getAttribute("data-id");
  if (id == null) return null;
  return id + "\u0000" + (el.classList[0] || "");
}

// morph, then keeps keyboard focus on the control standing for the same thing.
export function redraw(el, kids) {
  const focused = document.activeElement;
  const inside = focused && focused !== document.body && el.contains(focused);
  const key = inside ? controlKey(focused) : null;
  morph(el, kids);
  placeKept();
  if (!inside || key == null) return;
  if (document.activeElement === focused && controlKey(focused) === key) return;
  for (const candidate of el.querySelectorAll("[data-id]")) {
    if (controlKey(candidate) === key) {
      candidate.focus({ preventScroll: true });
      return;
    }
  }
}

export function svgIcon(d) {
  return h("svg", { viewBox: "0 0 16 16", width: 16, height: 16, "aria-hidden": "true", class: "icon" },
    h("path", { d, fill: "none", stroke: "currentColor", "stroke-width": 1.8, "stroke-linecap": "round", "stroke-linejoin": "round" }));
}
export const CHEVRON_DOWN = "M4 6l4 4 4-4";
export const CHEVRON_RIGHT = "M6 4l4 4-4 4";
export const ARROW_UP = "M8 13V3M4 7l4-4 4 4";
export const ARROW_DOWN = "M8 3v10M4 9l4 4 4-4";

// Plays el's animation of that name from its start, without forcing a layout
// where the browser can.
export function restartAnimation(el, name) {
  const running = el.getAnimations ? el.getAnimations().filter((a) => a.animationName === name) : [];
  if (running.length) {
    for (const animation of running) { animation.currentTime = 0; animation.play(); }
    return;
  }
  el.classList.remove(name);
  void el.offsetWidth;
  el.classList.add(name);
}

// Restarts the attention pulse on el.
export function pulse(el) {
  if (!el) return;
  el.classList.remove("attention");
  void el.offsetWidth;
  el.classList.add("attention");
  clearTimeout(el.pulseTimer);
  el.pulseTimer = setTimeout(() => el.classList.remove("attention"), PULSE_MS);
}

export const $ = (id) => document.getElementById(id);

// The list's row of session `id`, if it is drawn.
export const sessionRow = (id) => Array.from($("session-list").querySelectorAll("button.session"))
  .find((el) => el.getAttribute("data-id") === id);

// A titled section of the details or a report.
export function section(title, ...kids) {
  return h("section", { class: "detail-section" }, h("h3", null, title), kids);
}

export function openDialog(dialog) {
  if (dialog.open) return;
  if (typeof dialog.showModal === "function") dialog.showModal();
  else dialog.open = true;
}

export function closeDialog(dialog) {
  if (typeof dialog.close === "function") dialog.close();
  else { dialog.open = false; dialog.dispatchEvent(new Event("close")); }
}

// Text with `backticked` parts as code.
export function withCode(text) {
  return String(text || "").split("`").map((part, i) => (i % 2 ? h("code", null, part) : part));
}

// How wide text is drawn in a font (a CSS font shorthand), in px.
let canvas = null;
export function textMeasurer(font) {
  try {
    canvas = canvas || document.createElement("canvas");
    const context = canvas.getContext("2d");
    if (context) {
      context.font = font;
      return (text) => context.measureText(text).width;
    }
  } catch { /* no canvas: an estimate */ }
  return (text) => text.length * 7;
}

// `text` if it is at most `width` px wide, else `cut(keep)` for the most
// characters kept that is (`cut(0)` at least).
export function cutToFit(text, width, measure, cut) {
  if (measure(text) <= width) return text;
  let low = 0;
  let high = text.length - 1;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (measure(cut(mid)) <= width) low = mid;
    else high = mid - 1;
  }
  return cut(low);
}

// What scrolls to show el: the nearest box around it that scrolls (the main
// column or the list's panel on a wide page), else the document, as on a phone.
export function scrollerOf(el) {
  for (let at = el.parentElement; at && at !== document.body; at = at.parentElement) {
    if (at.scrollHeight > at.clientHeight && /auto|scroll/.test(getComputedStyle(at).overflowY)) return at;
  }
  return document.scrollingElement;
}
