// Bringing a card into view, and drawing the cards a jump of the scroll bar
// lands on in its first frame. The boxes of a big tree (a branch's children,
// a long row's groups) are laid out only near the view (content-visibility:
// auto in app.css): until then their heights are guesses, some engines won't
// scroll to what is inside one, and a jump far down shows them blank for a
// frame. A box given the "drawn" class is laid out wherever it is.
import { reducedMotion } from "./constants.js";
import { scrollerOf } from "./dom.js";

const BOXES = ["children", "group"];
const CONTAINERS = ["cards", "branch", "children", "group"];
const FAR = 2;            // screens away: farther is reached at once, nearer smoothly
const SETTLED = 3;        // frames the card stays in view before it is left there
const FRAMES = 120;       // frames the card is watched at most
const MARGIN = 8;         // px kept between the card and the edge it is brought to

// Boxes drawn for the card last brought into view, and for the view a
// scroll last showed. A redraw resets their classes; drawnAgain puts them back.
let forCard = [];
let forView = new Set();

function draw(el) { el.classList.add("drawn"); }
function undraw(el) { el.classList.remove("drawn"); }

// Puts back the "drawn" class a redraw took from the boxes still on the page.
export function drawnAgain() {
  forCard = forCard.filter((el) => el.isConnected);
  forCard.forEach(draw);
  for (const el of forView) if (el.isConnected) draw(el); else forView.delete(el);
}

// The part of the window where the scroller shows its content: its box, less
// a bar pinned over the document (the phone's top bar and timeline).
function visibleBox(scroller) {
  let top = 0;
  let bottom = document.documentElement.clientHeight;
  if (scroller !== document.scrollingElement) {
    const r = scroller.getBoundingClientRect();
    top = Math.max(top, r.top + scroller.clientTop);
    bottom = Math.min(bottom, r.top + scroller.clientTop + scroller.clientHeight);
    return { top, bottom };
  }
  for (const bar of document.querySelectorAll(".topbar, .timeline")) {
    const position = getComputedStyle(bar).position;
    if (position !== "sticky" && position !== "fixed") continue;
    const r = bar.getBoundingClientRect();
    if (r.height === 0 || r.bottom <= top || r.top >= bottom) continue;
    if (r.top <= top + 1) top = r.bottom;
    else bottom = Math.min(bottom, r.top);
  }
  return { top, bottom };
}

// Whether the whole of el shows in its scroller's visible box.
export function inView(el) {
  const r = el.getBoundingClientRect();
  const box = visibleBox(scrollerOf(el));
  return r.height > 0 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
}

// The scroll position that shows el at `block` ("center", or "nearest": the
// least move), or null when it needs none.
function scrollTopFor(el, scroller, block) {
  const r = el.getBoundingClientRect();
  const box = visibleBox(scroller);
  let by;
  if (block === "nearest") {
    if (r.top >= box.top && r.bottom <= box.bottom) return null;
    by = r.top < box.top || r.height > box.bottom - box.top - 2 * MARGIN ? r.top - box.top - MARGIN : r.bottom - box.bottom + MARGIN;
  } else {
    by = (r.top + r.bottom) / 2 - (box.top + box.bottom) / 2;
  }
  const most = scroller.scrollHeight - scroller.clientHeight;
  return Math.max(0, Math.min(most, scroller.scrollTop + by));
}

// The card being brought into view; a newer one, or the reader's own
// scrolling, takes over.
let watched = null;

// Scrolls el's scroller to show el at `block`: smoothly when it is near
// (unless the reader prefers less motion), at once when it is far, since a
// smooth scroll picks its end from the guessed heights of the boxes on the
// way. The boxes el is in are drawn first, so that every engine scrolls to
// it; then, until it has stayed in view a few frames, it is brought back
// into view whenever the boxes above it, laid out at last, have moved it.
export function bringIntoView(el, block = "center") {
  forCard.forEach(undraw);
  forCard = [];
  for (let at = el.parentElement; at && !at.classList.contains("cards"); at = at.parentElement) {
    if (BOXES.some((name) => at.classList.contains(name))) forCard.push(at);
  }
  forCard.forEach(draw);
  const scroller = scrollerOf(el);
  const from = scroller.scrollTop;
  const top = scrollTopFor(el, scroller, block);
  const box = visibleBox(scroller);
  const smooth = top != null && !reducedMotion() && Math.abs(top - from) <= FAR * (box.bottom - box.top);
  if (top != null) scroller.scrollTo({ top, behavior: smooth ? "smooth" : "auto" });
  watch(el, scroller, block, smooth ? { from, to: top } : null);
}

// The inputs by which the reader may scroll a column, each caught before the
// page or the engine acts on it; a key is looked at once the page's own
// handlers have had it, since those that start a scroll of their own take it.
const POINTING = ["wheel", "touchstart", "pointerdown"];
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

// The element the reader last pressed: with nothing focused, the keys scroll
// the column it is in, and with nothing pressed either, only the document.
let pressed = null;
const onPress = (event) => { pressed = event.target; };

// Whether `target`, or what a press or a wheel over it reaches, scrolls with
// `scroller`: it is the scroller, or in it and in no other that scrolls.
function over(target, scroller) {
  if (!(target instanceof Element)) return scroller === document.scrollingElement;
  return target === scroller || scrollerOf(target) === scroller;
}

// Whether a field takes the key as typing, or a control takes Space as a press.
function typedInto(target, key) {
  if (!(target instanceof Element)) return false;
  if (target.isContentEditable || target.closest("input, textarea, select")) {
    return !(target.type === "checkbox" && key !== " ");
  }
  return key === " " && !!target.closest("button, summary, a[href], [role=button]");
}

// Whether the key scrolls `scroller`: one that scrolls (no modifier alone),
// not typed into a field, not taken by the page, and sent to the column:
// focused in it, or with nothing focused, last pressed in it.
function keyScrolls(event, scroller) {
  if (event.defaultPrevented || !SCROLL_KEYS.has(event.key) || event.isComposing) return false;
  if (event.key === " " && (event.ctrlKey || event.altKey || event.metaKey)) return false;
  const target = event.target;
  if (typedInto(target, event.key)) return false;
  const focused = target instanceof Element && target !== document.body && target !== document.documentElement;
  return over(focused ? target : pressed && pressed.isConnected ? pressed : document.documentElement, scroller);
}

// Stops a smooth scroll of `scroller` where it is, so that the reader's own
// scroll takes over from there. Firefox takes an instant scroll to where the
// scroller is for no scroll at all and glides on, so it is moved a pixel and
// back.
function halt(scroller) {
  const top = scroller.scrollTop;
  scroller.scrollTo({ top: top > 0 ? top - 1 : top + 1, behavior: "auto" });
  scroller.scrollTo({ top, behavior: "auto" });
}

// Keeps el in view after bringIntoView; `smooth` is the smooth scroll under
// way, from where to where. The reader's own scroll of el's column ends it:
// a wheel, touch or press over the column, or a key that scrolls it, stops
// the smooth scroll where it is; a scroll that moves el with the content,
// which none of the page's makes once its own has stopped, leaves the view
// where it was taken. Any other input leaves the page's scroll to reach el.
function watch(el, scroller, block, smooth) {
  const me = {};
  watched = me;
  let gliding = !!smooth;  // the smooth scroll may still be under way
  const stop = () => {
    if (watched === me) watched = null;
    for (const type of POINTING) removeEventListener(type, pointed, true);
    removeEventListener("keydown", keyed);
  };
  const byReader = () => {
    if (watched === me && gliding) halt(scroller);
    stop();
  };
  const pointed = (event) => { if (over(event.target, scroller)) byReader(); };
  const keyed = (event) => { if (keyScrolls(event, scroller)) byReader(); };
  for (const type of POINTING) addEventListener(type, pointed, { capture: true, passive: true });
  addEventListener("keydown", keyed);
  let frames = 0;
  let still = 0;
  let last = scroller.scrollTop;
  let lastTop = el.getBoundingClientRect().top;
  let moved = false;
  // Whether a move from `was` to `now` is the smooth scroll's own: on its way
  // from its start to its end, and not back.
  const glides = (was, now) => {
    const way = Math.sign(smooth.to - smooth.from);
    return Math.sign(now - was) === way && way * (smooth.to - now) >= -1;
  };
  const frame = () => {
    if (watched !== me || !el.isConnected || ++frames > FRAMES) { stop(); return; }
    forCard.forEach(draw);
    const now = scroller.scrollTop;
    const cardTop = el.getBoundingClientRect().top;
    const moving = now !== last;
    // A scroll moves el with the content, the other way: by as much as the
    // scroller, give or take the boxes laid out as they come near the view.
    // The engine keeping what shows in place as a box above is laid out
    // moves the scroller and hardly el.
    const scrolled = moving && (lastTop - cardTop) * Math.sign(now - last) > Math.abs(now - last) / 2;
    if (scrolled && !(gliding && glides(last, now))) { stop(); return; }
    last = now;
    lastTop = cardTop;
    moved ||= moving;
    // A smooth scroll is left to run until it stops, or fails to start.
    if (!moving && (!gliding || moved || frames > 10)) {
      gliding = false;
      if (inView(el)) {
        if (++still >= SETTLED) { stop(); return; }
      } else {
        still = 0;
        const top = scrollTopFor(el, scroller, block);
        if (top != null) scroller.scrollTo({ top, behavior: "auto" });
        last = scroller.scrollTop;
        lastTop = el.getBoundingClientRect().top;
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

// The first of els (laid out one under the other) whose bottom is below y.
function firstEndingBelow(els, y) {
  let lo = 0;
  let hi = els.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (els[mid].getBoundingClientRect().bottom < y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Adds to `out` the boxes within container that overlap from top to bottom
// (window y), each level's found by halving, so that a scroll reads the
// places of a few dozen boxes however many cards there are.
function boxesWithin(container, top, bottom, out) {
  const kids = Array.from(container.children).filter((kid) => CONTAINERS.some((name) => kid.classList.contains(name)));
  for (let i = firstEndingBelow(kids, top); i < kids.length; i++) {
    const kid = kids[i];
    if (kid.getBoundingClientRect().top > bottom) break;
    if (BOXES.some((name) => kid.classList.contains(name))) {
      out.add(kid);
      draw(kid);
    }
    boxesWithin(kid, top, bottom, out);
  }
}

// Where each scroller was at its last scroll.
const lastTop = new WeakMap();

// On a scroll of the scroller that holds the cards by half a screen or more
// since its last (a jump, as a drag of the scroll bar makes), before the
// frame is painted: the boxes in view are drawn at once, where an engine
// would leave them blank for a frame; those drawn for an earlier jump go
// back to being laid out only while near the view. A shorter scroll stays
// within the margin the engine lays out around the view, and costs nothing.
function onScroll(event) {
  const scroller = event.target === document ? document.scrollingElement : event.target;
  if (!(scroller instanceof Element)) return;
  const was = lastTop.get(scroller);
  const top = scroller.scrollTop;
  lastTop.set(scroller, top);
  if (was != null && Math.abs(top - was) < scroller.clientHeight / 2) return;
  const cards = scroller === document.scrollingElement ? document.querySelector("#view .cards") : scroller.querySelector(".cards");
  if (!cards) return;
  const box = visibleBox(scroller);
  const reach = (box.bottom - box.top) / 4;
  const now = new Set();
  boxesWithin(cards, box.top - reach, box.bottom + reach, now);
  for (const el of forView) if (!now.has(el) && !forCard.includes(el)) undraw(el);
  forView = now;
}

// Starts drawing what each scroll of the page shows in its first frame, and
// following where the reader presses, which tells where the keys scroll.
export function followScrolls() {
  document.addEventListener("scroll", onScroll, { capture: true, passive: true });
  addEventListener("pointerdown", onPress, { capture: true, passive: true });
}
