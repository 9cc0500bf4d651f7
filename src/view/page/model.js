// What the page shows, worked out from the documents and the reader's
// settings alone (`settings`: the shown session's id as `root`, and showDone,
// showAll, hiddenApps, as the state has them). No page, no state: node runs
// these as they are.
import { RECENT_MS, STATE_LABEL } from "./constants.js";
import { appName, basename, isDone, nameOf, nodeName, nodeOf, plural, short } from "./names.js";

// The apps of the listed sessions, the most used first.
export function appsInUse(doc) {
  const counts = new Map();
  for (const id of (doc && doc.roots) || []) {
    const session = doc.sessions && doc.sessions[id];
    if (session) counts.set(session.provider, (counts.get(session.provider) || 0) + 1);
  }
  return Array.from(counts, ([provider, count]) => ({ provider, count }))
    .sort((a, b) => b.count - a.count || appName(a.provider).localeCompare(appName(b.provider)));
}

// Whether the Apps menu hides any app listed: a choice that would hide every
// app, or only apps no longer listed, hides none.
export function appFilterOn(doc, settings) {
  if (!settings.hiddenApps.size) return false;
  const apps = appsInUse(doc);
  return apps.length > 1 && !apps.every((app) => settings.hiddenApps.has(app.provider));
}

// The sessions the list shows, in its order, at the viewer's time `now`: the
// shown one always, the others as the filters choose.
export function visibleRoots(doc, settings, now) {
  if (!doc) return [];
  const filtering = appFilterOn(doc, settings);
  return (doc.roots || []).filter((id) => {
    const session = doc.sessions && doc.sessions[id];
    if (!session) return false;
    if (id === settings.root) return true;
    if (filtering && settings.hiddenApps.has(session.provider)) return false;
    if (!settings.showDone && isDone(session.state) && !session.busy) return false;
    if (!settings.showAll && now - Date.parse(session.last_event_at) > RECENT_MS) return false;
    return true;
  });
}

// The sessions by folder, in the order each folder first comes; each folder
// named by its last part, or its last two where another ends the same.
export function folderGroups(doc, ids) {
  const groups = new Map();
  for (const id of ids) {
    const folder = doc.sessions[id].cwd || "";
    if (!groups.has(folder)) groups.set(folder, []);
    groups.get(folder).push(id);
  }
  const lastParts = new Map();
  for (const folder of groups.keys()) {
    const last = basename(folder);
    if (last != null) lastParts.set(last, (lastParts.get(last) || 0) + 1);
  }
  return Array.from(groups, ([folder, sessions]) => {
    const parts = folder.split(/[\\/]/).filter(Boolean);
    let name = "No folder";
    if (parts.length) {
      name = parts[parts.length - 1];
      if (lastParts.get(name) > 1 && parts.length > 1) name = parts.slice(-2).join("/");
    }
    return { folder, name, sessions };
  });
}

// The state a session's dot shows.
export function sessionLook(session) {
  if (session.needs_you) return "input_required";
  if (session.busy && session.state === "idle") return "working";
  return session.state;
}

// A session's name in the list.
export function listName(session) {
  if (session.title) return session.title;
  if (session.purpose || session.parent) return nodeName(session);
  return "Session " + short(session.id);
}

// The one line on how a session is doing, as the list and the other sessions show it.
export function sessionStatus(session) {
  if (session.needs_you) {
    return { text: "Needs you: " + (session.needs_you.attention || nodeName(session.needs_you)), kind: "attention" };
  }
  if (session.deadlocked) return { text: "Deadlocked: waiting on a session that waits on it", kind: "problem" };
  if (session.stuck) {
    const stuck = session.stuck.id === session.id ? "no activity" : nodeName(session.stuck);
    return { text: "Looks stuck: " + stuck, kind: "problem" };
  }
  return { text: session.headline || STATE_LABEL[session.state] || session.state || "", kind: "" };
}

// The first node of a session's tree that needs the person, breadth first.
export function needsYouIn(graph, id) {
  const seen = new Set();
  const queue = [id];
  while (queue.length) {
    const next = queue.shift();
    const node = graph.nodes && graph.nodes[next];
    if (!node || seen.has(next)) continue;
    seen.add(next);
    if (node.state === "input_required") return next;
    queue.push(...(node.children || []));
  }
  return id;
}

// Whether a node is left out of the tree: with Completed off, a finished one
// whose whole subtree is finished, unless it is to be kept.
export function hidden(graph, id, keep, settings, memo = new Map()) {
  if (settings.showDone || keep.has(id)) return false;
  if (memo.has(id)) return memo.get(id);
  const node = graph.nodes[id];
  if (!node || !isDone(node.state)) { memo.set(id, false); return false; }
  memo.set(id, true);   // a cycle back here counts as hidden
  const result = (node.children || []).every((child) => !graph.nodes[child] || hidden(graph, child, keep, settings, memo));
  memo.set(id, result);
  return result;
}

// What a blocked node waits on, as one line.
export function blockedText(graph, blocked) {
  const parts = [];
  if (blocked.cycle) parts.push("Deadlock");
  const on = blocked.on || [];
  if (on.length) {
    const names = on.slice(0, 2).map((id) => {
      const node = nodeOf(graph, id);
      return nameOf(graph, id) + (node && node.stale ? " (looks stuck)" : "");
    });
    if (on.length > 2) names.push(`${on.length - 2} more`);
    parts.push("Waiting on " + names.join(", "));
  }
  if (blocked.starting) parts.push(plural(blocked.starting, "agent") + " starting");
  if (blocked.open_tasks) parts.push(plural(blocked.open_tasks, "open task") + " ahead");
  return parts.join(" · ");
}

// How many nodes below the root are left out.
export function hiddenCount(graph, keep, settings) {
  if (settings.showDone) return 0;
  const memo = new Map();
  let count = 0;
  for (const id of Object.keys(graph.nodes || {})) if (id !== settings.root && hidden(graph, id, keep, settings, memo)) count++;
  return count;
}

// Whether the document has a session or node of that id.
export function known(g, id) {
  return !!g && id != null &&
    ((g.sessions && Object.hasOwn(g.sessions, id)) || (g.nodes && Object.hasOwn(g.nodes, id)) ||
     (g.others && Object.hasOwn(g.others, id)));
}

// Where a past step viewed is once the steps are new: the same step, else the
// newest one before it still there, else the first (`moved`: it isn't the same).
export function keptStep(old, pos, stops) {
  const at = new Map(stops.map((stop, i) => [stop.id, i]));
  const same = at.get(old[pos].id);
  if (same != null) return { pos: same, moved: false };
  for (let i = pos - 1; i >= 0; i--) {
    if (at.has(old[i].id)) return { pos: at.get(old[i].id), moved: true };
  }
  return { pos: 0, moved: true };
}
