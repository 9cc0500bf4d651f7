// Builders of the graph documents' parts for the page's tests and benchmark.
export const MINUTE = 60e3;
export const HOUR = 60 * MINUTE;
export const DAY = 24 * HOUR;

export const iso = (msAgo, now = Date.now()) => new Date(now - msAgo).toISOString();
const providerOf = (id) => id.slice(0, id.indexOf(":"));

// A session's summary, as the list reads it.
export function summary(id, over = {}) {
  return {
    id, kind: "session", provider: providerOf(id), state: "working", stale: false,
    last_event_at: iso(MINUTE), tasks: 0, open_tasks: 0, agents: 0,
    needs_you: null, deadlocked: false, stuck: null, busy: false, ...over,
  };
}

// A node of a tree, as the cards read it.
export function node(id, over = {}) {
  return {
    id, kind: id.includes("/") ? "agent" : "session", provider: providerOf(id), children: [],
    state: "working", tasks: [], spawns: [], waits: [], messages: [],
    last_event_at: iso(MINUTE), open_tasks: 0, stale: false, ...over,
  };
}

// n stops of a tree, oldest first, touching the given nodes in turn.
export function stops(n, nodes, { prefix = "e", start = Date.now() - n * 1000 } = {}) {
  const categories = ["lifecycle", "agent", "task", "attention", "status", "wait", "message", "other"];
  return Array.from({ length: n }, (_, i) => ({
    id: `${prefix}${String(i).padStart(5, "0")}`,
    ts: new Date(start + i * 1000).toISOString(),
    node: nodes[i % nodes.length],
    type: "status",
    category: categories[i % categories.length],
    label: `Step number ${i + 1}`,
  }));
}

// A world of the fake source: sessions in list order, and the trees it can show.
export function world(summaries, trees = {}) {
  return {
    roots: summaries.map((s) => s.id),
    sessions: Object.fromEntries(summaries.map((s) => [s.id, s])),
    trees,
  };
}

// A tree from a list of nodes whose `children` link them, with its stops.
export function tree(nodes, stopList = [], extra = {}) {
  return { nodes: Object.fromEntries(nodes.map((n) => [n.id, n])), stops: stopList, ...extra };
}

// A big world: `sessions` sessions whose first holds `agents` nodes under it,
// each session with `stopsEach` stops.
export function bigWorld({ sessions = 100, agents = 2000, stopsEach = 400 } = {}) {
  const now = Date.now();
  const summaries = [];
  for (let s = 0; s < sessions; s++) {
    summaries.push(summary(`claude-code:s${s}`, {
      title: `Session ${s} working on part ${s % 7}`,
      cwd: `/home/me/project${s % 12}`,
      last_event_at: iso(s * MINUTE, now),
      headline: `Editing file ${s}.cpp`,
      agents: s ? 20 : agents - 1,
      tasks: 4, open_tasks: s % 5,
      needs_you: s % 17 === 3 ? { id: `claude-code:s${s}`, kind: "session", provider: "claude-code", state: "input_required", stale: false, attention: "Approve Bash" } : null,
    }));
  }
  const root = "claude-code:s0";
  const nodes = [node(root, { title: "The big one", cwd: "/home/me/project0", children: [] })];
  const byLevel = [root];
  for (let i = 1; i < agents; i++) {
    const parentId = byLevel[Math.floor((i - 1) / 8)];
    const id = `${root}/a${i}`;
    const n = node(id, {
      parent: parentId, agent_type: "general", title: `helper ${i}`, purpose: `Look into part ${i} of the code`,
      state: ["working", "completed", "idle", "input_required"][i % 4],
      headline: `Reading src/file${i}.cpp`,
      tasks: [{ id: "1", text: "one", status: "completed" }, { id: "2", text: "two", status: "pending" }],
      open_tasks: 1,
    });
    nodes.push(n);
    byLevel.push(id);
    nodes.find((p) => p.id === parentId).children.push(id);
  }
  const ids = nodes.map((n) => n.id);
  return world(summaries, { [root]: tree(nodes, stops(stopsEach, ids, { start: now - stopsEach * 1000 })) });
}

// A Claude Code session that started `agents` subagents, as the viewer gives
// it once recorded through `emit`: every subagent hangs from the session
// itself (a flat fan), named by the Task call's short description; every
// `working`-th still works (the session waits on it), the rest are done.
export function flatFan({ agents = 200, working = 5, stopsEach = 4 } = {}) {
  const now = Date.now();
  const root = "claude-code:fan0001";
  const kids = [];
  const spawns = [];
  const waits = [];
  const open = [];
  for (let i = 1; i <= agents; i++) {
    const agent = fanAgent(root, i, iso((agents - i + 2) * 1000, now), i % working === 0);
    kids.push(agent.node);
    spawns.push(agent.spawn);
    waits.push(agent.wait);
    if (agent.node.state === "working") open.push(agent.node.id);
  }
  const session = node(root, {
    title: "Review every module for errors", cwd: "/home/me/shop", children: kids.map((k) => k.id), spawns, waits,
    started_at: iso((agents + 10) * 1000, now),
    blocked: open.length ? { on: open, starting: 0, nodes: open.length, open_tasks: 0, cycle: false } : undefined,
  });
  const ids = [root, ...kids.map((k) => k.id)];
  return world([summary(root, { title: session.title, cwd: session.cwd, agents, busy: open.length > 0 })],
    { [root]: tree([session, ...kids], stops(stopsEach * agents, ids, { start: now - stopsEach * agents * 1000 })) });
}

// The `i`th subagent of a flat fan from `root`, started at `started` (its
// id sorts in the order they started), and the session's Task call and wait
// for it.
function fanAgent(root, i, started, busy) {
  const verbs = ["Review", "Explore", "Check", "Fix tests in", "Map the", "Audit"];
  const things = ["payments module", "auth flow", "parser", "build scripts", "API client", "settings page", "cache layer"];
  const kinds = ["general-purpose", "Explore", "general-purpose", "Plan"];
  const id = `${root}/a${String(i).padStart(17, "0")}`;
  const purpose = `${verbs[i % verbs.length]} ${things[i % things.length]} ${i}`;
  return {
    node: node(id, {
      parent: root, agent_type: kinds[i % kinds.length], purpose, background: false, spawned_by: `toolu_${i}`,
      requested_by: root, state: busy ? "working" : "completed", started_at: started, last_event_at: started,
      ...(busy ? {} : { ended_at: started }),
    }),
    spawn: { call_id: `toolu_${i}`, kind: "agent", agent_type: kinds[i % kinds.length], purpose, background: false,
      child: id, returned: !busy, requested_at: started },
    wait: { wait_id: `toolu_${i}`, on: id, reason: purpose, open: busy, spawn: true, started_at: started,
      ...(busy ? {} : { ended_at: started }) },
  };
}

// `count` more subagents of a flat fan (`flatFan`'s world), started now one
// after another and still at work, as the session starts them while it is
// shown.
export function laterAgents(fan, count) {
  const root = fan.roots[0];
  const from = fan.trees[root].nodes[root].children.length;
  const now = Date.now();
  return Array.from({ length: count }, (_, j) => fanAgent(root, from + j + 1, new Date(now + j * 1000).toISOString(), true));
}

// Run in the page (`page.evaluate(addAgents, more)`): the fake source's fan
// takes in `laterAgents`' subagents, as the viewer's next document would
// have them, and says it changed.
export function addAgents(more) {
  const w = window.fake.world;
  const tree = w.trees[w.roots[0]];
  const root = tree.nodes[w.roots[0]];
  for (const { node: n, spawn, wait } of more) {
    tree.nodes[n.id] = n;
    root.children.push(n.id);
    root.spawns.push(spawn);
    root.waits.push(wait);
    if (root.blocked) { root.blocked.on.push(n.id); root.blocked.nodes++; }
  }
  w.sessions[root.id].agents = root.children.length;
  window.fake.change();
}
