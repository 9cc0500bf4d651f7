// Times by the viewer's clock.
import { S } from "./state.js";

export const serverNow = () => Date.now() + S.skew;

// The time of day and the day, each formatter made once, when first needed:
// making one is slow, and a big session's details show a time for each of
// its thousands of spawns.
let formats = null;
const format = () => (formats ||= {
  time: new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit", second: "2-digit" }),
  day: new Intl.DateTimeFormat([], { month: "short", day: "numeric" }),
});

// Makes the formatters now, ahead of the first time told: the page does
// while its first document is on its way.
export function readyClock() {
  format();
}

// Times told, by the time and the day they were told on: a big session's
// details show thousands, drawn again at each change.
let told = new Map();
let toldOn = null;
const TOLD_MOST = 50000;

export function clock(ts) {
  const today = new Date(serverNow()).toDateString();
  if (today !== toldOn) { told = new Map(); toldOn = today; }
  let text = told.get(ts);
  if (text === undefined) {
    const date = new Date(ts);
    if (isNaN(date)) text = "";
    else if (date.toDateString() === today) text = format().time.format(date);
    else text = format().day.format(date) + " " + format().time.format(date);
    if (told.size >= TOLD_MOST) told.clear();
    told.set(ts, text);
  }
  return text;
}

export function ago(ts) {
  const then = Date.parse(ts);
  const seconds = isNaN(then) ? 0 : Math.max(0, Math.floor((serverNow() - then) / 1000));
  if (seconds < 10) return "just now";
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}
