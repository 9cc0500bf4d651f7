// The timeline: the slider, its ticks and tip, the steppers and the keys.
import { THUMB } from "./constants.js";
import { S } from "./state.js";
import { $, clean, cutToFit, h, redraw, textMeasurer } from "./dom.js";
import { clock } from "./times.js";
import { goTo } from "./feed.js";
import { liveLabel } from "./source.js";

let ticksKey = null;

export function renderTimeline() {
  const stops = S.stops;
  const n = stops.length;
  const pos = Math.max(0, S.pos);
  const slider = $("slider");
  slider.disabled = n < 2;
  slider.max = String(Math.max(0, n - 1));
  if (!(document.activeElement === slider && Number(slider.value) === pos)) slider.value = String(pos);
  slider.style.setProperty("--pct", `${n > 1 ? pos / (n - 1) * 100 : 100}%`);
  const stop = stops[S.pos];
  slider.setAttribute("aria-valuetext", stop ? `Step ${S.pos + 1} of ${n}: ${clean(stop.label || "")}` : "No events");

  const ticks = $("ticks");
  const crowded = n > 1 && $("track").clientWidth / n < 5;
  const key = [S.root, n, n ? stops[n - 1].id : "", crowded].join("\u0000");
  if (key !== ticksKey) {
    ticksKey = key;
    const made = crowded ? [] : stops.map((s, i) => h("span", {
      class: `tick ${s.category || "other"}`,
      style: { left: `${n > 1 ? i / (n - 1) * 100 : 100}%` },
    }));
    ticks.replaceChildren(...made);
  }
  const kids = ticks.children;
  for (let i = 0; i < kids.length; i++) kids[i].classList.toggle("ahead", i > S.pos);

  $("prev").disabled = n === 0 || S.pos <= 0;
  $("next").disabled = n === 0 || S.pos >= n - 1;
  const live = $("live");
  live.classList.toggle("on", S.following && S.connected);
  $("live-text").textContent = S.following ? liveLabel() : "Go to " + liveLabel().toLowerCase();

  $("step-count").textContent = n ? `Step ${S.pos + 1} of ${n}` : "No events yet";
  $("step-time").textContent = stop ? clock(stop.ts) : "";
  redraw($("step-label"), stop ? [h("span", { class: `swatch ${stop.category || "other"}` }), stop.label || ""] : []);
}

// Cuts text to fit width px, keeping its start and its end around "…".
function middleEllipsis(text, width, font) {
  const cut = (keep) => text.slice(0, Math.ceil(keep / 2)).trimEnd() + "…" + text.slice(text.length - Math.floor(keep / 2)).trimStart();
  return cutToFit(text, width, textMeasurer(font), cut);
}

function stopAt(clientX) {
  const slider = $("slider");
  const box = slider.getBoundingClientRect();
  const x = Math.max(0, Math.min(1, (clientX - box.left - THUMB / 2) / (box.width - THUMB)));
  return Math.round(x * (S.stops.length - 1));
}

function showTip(event) {
  const n = S.stops.length;
  const tip = $("hover-tip");
  if (n < 2) { tip.hidden = true; return; }
  const i = stopAt(event.clientX);
  const stop = S.stops[i];
  const head = h("span", { class: "tip-head" }, `${i + 1} · ${clock(stop.ts)}`);
  tip.replaceChildren(head, h("span", { class: "tip-label" }));
  tip.hidden = false;
  const style = getComputedStyle(tip);
  const padding = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
  const room = window.innerWidth * 0.8 - padding - head.getBoundingClientRect().width - 6;
  tip.lastChild.textContent = middleEllipsis(clean(stop.label || ""), room, `${style.fontSize} ${style.fontFamily}`);
  const track = $("track").getBoundingClientRect();
  const centre = THUMB / 2 + i / (n - 1) * (track.width - THUMB);
  const width = tip.offsetWidth;
  let left = centre - width / 2;
  left = Math.max(8 - track.left, Math.min(left, window.innerWidth - 8 - track.left - width));
  tip.style.setProperty("left", `${Math.round(left)}px`);
}

function onKey(event) {
  if (event.metaKey || event.ctrlKey || event.altKey) return;
  if (S.modal != null) return;
  const target = event.target;
  if (target && (target.id === "slider" || target.isContentEditable ||
      (target.tagName === "INPUT" && target.type !== "checkbox" && target.type !== "button") ||
      target.tagName === "TEXTAREA" || target.tagName === "SELECT")) return;
  if (target && target.closest && target.closest("#app-filter")) return;
  const n = S.stops.length;
  let to = null;
  if (event.key === "ArrowLeft") to = S.pos - 1;
  else if (event.key === "ArrowRight") to = S.pos + 1;
  else if (event.key === "Home") to = 0;
  else if (event.key === "End" || event.key === "l" || event.key === "L") to = n - 1;
  if (to == null) return;
  event.preventDefault();
  goTo(to);
}

export function wireTimeline() {
  const slider = $("slider");
  slider.addEventListener("input", () => goTo(Number(slider.value)));
  slider.addEventListener("pointermove", showTip);
  slider.addEventListener("pointerleave", () => { $("hover-tip").hidden = true; });
  $("prev").addEventListener("click", () => goTo(S.pos - 1));
  $("next").addEventListener("click", () => goTo(S.pos + 1));
  $("live").addEventListener("click", () => goTo(S.stops.length - 1));
  document.addEventListener("keydown", onKey);
}
