// Data folders of recorded Claude Code sessions for the page's benchmarks,
// written as the lines `kestrune emit` writes for Claude Code's hooks: a
// session starts, takes a prompt and starts its subagents with the Task tool;
// each subagent hangs from the session itself (a flat fan), writes a task
// list, may ask for permission, and finishes.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const SOURCE = { provider: "claude-code", adapter: "claude-code@1" };

// A small seeded random source, so that a folder is the same each time.
function randoms(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function ulid(ms, random) {
  let head = "";
  for (let i = 9; i >= 0; i--) head += CROCKFORD[Math.floor(ms / 2 ** (5 * i)) % 32];
  let tail = "";
  for (let i = 0; i < 16; i++) tail += CROCKFORD[Math.floor(random() * 32)];
  return head + tail;
}

const hex = (random, n) => Array.from({ length: n }, () => Math.floor(random() * 16).toString(16)).join("");

// One session's log: `agents` subagents started in batches of `batch`, the
// last `running` of them still at work, every `asking`th waiting for the
// reader; its events spread evenly from `start` to `end` (ms).
function sessionLog({ id, cwd, agents, running, asking = 0, batch = 8, start, end, random }) {
  const node = `claude-code:${id}`;
  const events = [];
  const add = (type, over, data) => events.push({ type, node, ...over, data });
  add("session.started", { trace: { traceparent: `00-${hex(random, 32)}-${hex(random, 16)}-01` } },
    { cwd, source: "startup", transcript_path: `/home/me/.claude/projects/${cwd.split("/").pop()}/${id}.jsonl`,
      process: `${4000 + Math.floor(random() * 5000)}@${start}000` });
  add("status", {}, { state: "working" });
  for (let first = 0; first < agents; first += batch) {
    const ids = [];
    for (let i = first; i < Math.min(agents, first + batch); i++) ids.push(i);
    for (const i of ids) {
      add("spawn.requested", {}, { call_id: `toolu_${id.slice(0, 8)}${i}`, kind: "agent", agent_type: i % 3 ? "Explore" : "general-purpose",
        purpose: `Check module ${i} of the payment service`, background: false });
    }
    for (const i of ids) {
      events.push({ type: "agent.spawned", node: `${node}/agent${i}`, parent: node, data: { agent_type: i % 3 ? "Explore" : "general-purpose" } });
    }
    for (const i of ids) {
      events.push({ type: "tasks.updated", node: `${node}/agent${i}`, data: { items: [
        { id: "1", text: `Read module ${i}`, active_text: `Reading module ${i}`, status: "completed" },
        { id: "2", text: "Run its tests", active_text: "Running its tests", status: "in_progress" },
        { id: "3", text: "Write up findings", active_text: "Writing up findings", status: "pending" }] } });
    }
    for (const i of ids) {
      if (asking && i % asking === asking - 1) {
        events.push({ type: "status", node: `${node}/agent${i}`, data: { state: "input_required", summary: "Claude needs your permission to use Bash" } });
      }
      if (i >= agents - running) continue;
      events.push({ type: "agent.finished", node: `${node}/agent${i}`, data: { status: "completed", background: false } });
      add("spawn.returned", {}, { call_id: `toolu_${id.slice(0, 8)}${i}`, child: `${node}/agent${i}`, outcome: "completed" });
    }
  }
  if (!running) add("status", {}, { state: "idle" });
  const step = (end - start) / Math.max(1, events.length - 1);
  return events.map((e, i) => {
    const ms = Math.round(start + i * step);
    const { type, node: at, parent, trace, data } = e;
    const line = { v: 1, id: ulid(ms, random), ts: new Date(ms).toISOString(), type, node: at };
    if (parent) line.parent = parent;
    line.source = SOURCE;
    if (trace) line.trace = trace;
    line.data = data;
    return JSON.stringify(line);
  }).join("\n") + "\n";
}

const sessionId = (random) => `${hex(random, 8)}-${hex(random, 4)}-${hex(random, 4)}-${hex(random, 4)}-${hex(random, 12)}`;

// Writes a data folder at `home` (its events/ folder): one session of
// `agents` subagents, the newest, and `others` smaller sessions before it in
// the last day, in a handful of folders. Returns the big session's node id.
export function writeRecording(home, { agents = 2000, others = 0, now = Date.now(), seed = 7 } = {}) {
  const random = randoms(seed);
  const events = join(home, "events");
  mkdirSync(events, { recursive: true, mode: 0o700 });
  const write = (id, text) => writeFileSync(join(events, `claude-code-${id}.jsonl`), text, { mode: 0o600 });
  const folders = ["/home/me/src/shop", "/home/me/src/api-gateway", "/home/me/src/site", "/home/me/notes", "/home/me/src/infra"];
  for (let s = 0; s < others; s++) {
    const id = sessionId(random);
    const start = now - (s + 1) * 20 * 60e3 - 60 * 60e3;
    const count = Math.floor(random() * 12);
    write(id, sessionLog({ id, cwd: folders[s % folders.length], agents: count, running: s % 4 === 0 ? Math.min(count, 2) : 0,
      asking: s % 6 === 1 ? 2 : 0, start, end: start + 30 * 60e3, random }));
  }
  const id = sessionId(random);
  write(id, sessionLog({ id, cwd: folders[0], agents, running: Math.ceil(agents / 4), asking: 40, start: now - 2 * 60 * 60e3, end: now - 5e3, random }));
  return `claude-code:${id}`;
}
