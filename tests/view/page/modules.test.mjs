// The page's modules import one another in one direction: no circle, and
// each only from the layers below its own (the drawing at the top knows the
// views, the views the actions, the actions the state and the model); and the
// views only read the state: a change of it, or a draw asked for, while the
// page is drawn would draw it again from inside its own drawing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const page = join(dirname(fileURLToPath(import.meta.url)), "../../../src/view/page");

// Lowest first: a module may import those of the layers before its own.
const LAYERS = [
  ["agents", "constants", "store"],
  ["names", "dom"],
  ["marks", "layout", "model", "state", "source"],
  ["times"],
  ["pages"],
  ["feed"],
  ["actions"],
  ["others"],
  ["list", "cards", "graph", "details", "phone", "timeline", "cloud"],
  ["render"],
  ["main"],
];

const IMPORT = /^\s*(?:import|export)\s[^;]*?\sfrom\s+"\.\/([\w-]+)\.js"/gm;

// Each module's imports of the others, by name.
function imports() {
  const graph = new Map();
  for (const file of readdirSync(page).filter((f) => f.endsWith(".js")).sort()) {
    const text = readFileSync(join(page, file), "utf8");
    graph.set(file.slice(0, -3), [...text.matchAll(IMPORT)].map((m) => m[1]));
  }
  return graph;
}

// Every import circle, each once, as the modules along it.
function circles(graph) {
  const found = new Map();
  const walk = (name, path) => {
    const at = path.indexOf(name);
    if (at >= 0) {
      const circle = path.slice(at);
      const start = circle.indexOf([...circle].sort()[0]);
      const key = [...circle.slice(start), ...circle.slice(0, start)];
      found.set(key.join(" → "), key);
      return;
    }
    for (const next of graph.get(name) || []) walk(next, [...path, name]);
  };
  for (const name of graph.keys()) walk(name, []);
  return [...found.keys()].sort();
}

// The modules that draw: the page's drawing and its views, the overview of
// the other sessions among them as a part of the graph view.
const VIEWS = ["render", "others", "list", "cards", "graph", "details", "phone", "timeline", "cloud"];

const FROM_STATE = /^\s*((?:import|export)\s[^;]*?)\s*from\s+"\.\/state\.js"/gm;

// What module `name`, whose text is `text`, takes from the state besides
// reading it through S: each import of another name, or of the whole module.
function stateTaken(name, text) {
  const faults = [];
  for (const [, what] of text.matchAll(FROM_STATE)) {
    const names = /^(?:import|export)\s*\{([^}]*)\}$/.exec(what.trim());
    if (!names) { faults.push(`${name}.js imports state.js as a whole`); continue; }
    for (const part of names[1].split(",").map((p) => p.trim()).filter(Boolean)) {
      const taken = part.split(/\s+as\s+/)[0];
      if (taken !== "S") faults.push(`${name}.js imports ${taken} from state.js`);
    }
  }
  return faults;
}

test("the checks find a circle, and only one", () => {
  const graph = new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a", "d"]], ["d", []]]);
  assert.deepEqual(circles(graph), ["a → b → c"]);
  assert.deepEqual(circles(new Map([["a", ["b"]], ["b", []]])), []);
});

test("no module of the page imports itself back through others", () => {
  const graph = imports();
  assert.ok(graph.size > 10 && graph.get("main").includes("render"), "the page's modules are read");
  assert.deepEqual(circles(graph), []);
});

test("each module is in a layer and imports only from those below it", () => {
  const rank = new Map(LAYERS.flatMap((names, i) => names.map((name) => [name, i])));
  const faults = [];
  for (const [name, targets] of imports()) {
    if (!rank.has(name)) { faults.push(`${name}.js is in no layer`); continue; }
    for (const target of targets) {
      if (!rank.has(target)) faults.push(`${name}.js imports ${target}.js, which doesn't exist or is in no layer`);
      else if (rank.get(target) >= rank.get(name)) faults.push(`${name}.js imports ${target}.js, which is not below it`);
    }
  }
  assert.deepEqual(faults, []);
});

test("the checks find a view's every way to change the state or draw", () => {
  const cases = [
    { text: 'import { S } from "./state.js";', faults: [] },
    { text: 'import { S, update } from "./state.js";', faults: ["v.js imports update from state.js"] },
    { text: 'import {\n  S,\n  drawNow as now,\n} from "./state.js";', faults: ["v.js imports drawNow from state.js"] },
    { text: 'import { drawSoon } from "./state.js";\nimport { update } from "./other.js";', faults: ["v.js imports drawSoon from state.js"] },
    { text: 'import * as state from "./state.js";', faults: ["v.js imports state.js as a whole"] },
    { text: 'export { update } from "./state.js";', faults: ["v.js imports update from state.js"] },
  ];
  for (const { text, faults } of cases) assert.deepEqual(stateTaken("v", text), faults, text);
});

test("the views only read the state: none imports update, drawNow or another way to draw", () => {
  const graph = imports();
  const faults = [];
  for (const name of VIEWS) {
    assert.ok(graph.has(name), `${name}.js is read`);
    faults.push(...stateTaken(name, readFileSync(join(page, name + ".js"), "utf8")));
  }
  assert.deepEqual(faults, []);
});
