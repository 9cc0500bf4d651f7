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

export function clock(ts) {
  const date = new Date(ts);
  if (isNaN(date)) return "";
  const time = format().time.format(date);
  if (date.toDateString() === new Date(serverNow()).toDateString()) return time;
  return format().day.format(date) + " " + time;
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
