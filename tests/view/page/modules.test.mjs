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
  ["marks", "layout", "model", "state", "source", "reach"],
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

// ---- What the page runs while it is drawn ---------------------------------
//
// The page's drawing is render.js's renderAll. Whatever it runs then, in
// whichever module, may not change the state or ask for a draw: a function
// that calls update, startWith, drawWith, drawNow or drawSoon, or calls one
// that does (an action after its await too, since the drawing started it),
// is a writer. A function made while drawing runs then only when it is given
// to one of the calls below that run it at once (the array's, D3's);
// one given to anything else (a handler, a promise, a timer) runs later,
// outside the drawing.

const STATE_WRITERS = ["update", "startWith", "drawWith", "drawNow", "drawSoon"];
const RUN_AT_ONCE = new Set(["map", "forEach", "filter", "some", "every", "find", "findIndex", "findLast", "flatMap",
  "reduce", "sort", "from", "each", "call", "attr", "style", "text", "classed", "property", "datum", "data", "join"]);
const KEYWORDS = new Set(["if", "for", "while", "switch", "catch", "return", "typeof", "function", "new", "await", "do",
  "else", "in", "of", "case", "void", "delete", "throw", "yield", "instanceof", "super", "import", "export"]);

// The tokens of a module's text: names, strings (with their text), and
// punctuation; comments, regular expressions and the text of templates are
// left out, the code inside a template's ${} kept. Each knows whether a line
// break comes before it.
function tokens(text) {
  const out = [];
  let i = 0;
  let line = false;
  const templates = [];   // brace depth inside each ${ } open
  const push = (type, value) => { out.push({ type, value, line }); line = false; };
  const regexAfter = (t) => !t || (t.type === "punct" && !/^[)\]}]$/.test(t.value)) || (t.type === "name" && KEYWORDS.has(t.value));
  const template = () => {
    // From just after a backtick or a closing }, to the next ${ or the closing backtick.
    for (; i < text.length; i++) {
      if (text[i] === "\\") { i++; continue; }
      if (text[i] === "`") { i++; push("string", ""); return; }
      if (text[i] === "$" && text[i + 1] === "{") { i += 2; templates.push(0); push("punct", "("); return; }
    }
  };
  while (i < text.length) {
    const c = text[i];
    if (c === "\n") { line = true; i++; continue; }
    if (/\s/.test(c)) { i++; continue; }
    if (c === "/" && text[i + 1] === "/") { while (i < text.length && text[i] !== "\n") i++; continue; }
    if (c === "/" && text[i + 1] === "*") { const end = text.indexOf("*/", i + 2); i = end < 0 ? text.length : end + 2; line = true; continue; }
    if (c === "'" || c === '"') {
      let value = "";
      for (i++; i < text.length && text[i] !== c; i++) value += text[i] === "\\" ? text[++i] : text[i];
      i++;
      push("string", value);
      continue;
    }
    if (c === "`") { i++; template(); continue; }
    if (c === "/" && regexAfter(out[out.length - 1])) {
      let inClass = false;
      for (i++; i < text.length && (inClass || text[i] !== "/"); i++) {
        if (text[i] === "\\") i++;
        else if (text[i] === "[") inClass = true;
        else if (text[i] === "]") inClass = false;
      }
      for (i++; /[a-z]/.test(text[i] || ""); i++);
      push("regex", "");
      continue;
    }
    const name = /^[A-Za-z_$][\w$]*/.exec(text.slice(i, i + 64));
    if (name) { push("name", name[0]); i += name[0].length; continue; }
    const number = /^\d[\w.]*/.exec(text.slice(i, i + 64));
    if (number) { push("number", number[0]); i += number[0].length; continue; }
    const punct = ["=>", "?.", "..."].find((p) => text.startsWith(p, i)) || c;
    i += punct.length;
    if (templates.length && (punct === "{" || punct === "}")) {
      if (punct === "{") templates[templates.length - 1]++;
      else if (templates[templates.length - 1] === 0) { templates.pop(); push("punct", ")"); template(); continue; }
      else templates[templates.length - 1]--;
    }
    push("punct", punct === "?." ? "." : punct);
  }
  return out;
}

const OPEN = { "(": ")", "[": "]", "{": "}" };

// Each token's innermost bracket (its index, or -1), and each bracket's match.
function brackets(toks) {
  const parent = new Array(toks.length).fill(-1);
  const match = new Map();
  const stack = [];
  toks.forEach((t, i) => {
    if (t.type === "punct" && Object.values(OPEN).includes(t.value) && stack.length) {
      const open = stack.pop();
      match.set(open, i);
      match.set(i, open);
    }
    parent[i] = stack.length ? stack[stack.length - 1] : -1;
    if (t.type === "punct" && OPEN[t.value]) stack.push(i);
  });
  return { parent, match };
}

// A module: its imports (local name: [module, name]), namespace imports,
// exports (name: [module or null, name]), top-level functions (name: the
// [from, to) of the tokens that run when it is called) and the functions made
// within others (each with whether a call that runs it at once is given it).
function readModule(text) {
  const toks = tokens(text);
  const { parent, match } = brackets(toks);
  const is = (i, value) => !!toks[i] && toks[i].type === "punct" && toks[i].value === value;
  const word = (i, value) => !!toks[i] && toks[i].type === "name" && (value == null || toks[i].value === value);
  const imports = new Map();
  const spaces = new Map();
  const exports = new Map();
  const functions = new Map();
  const specifiers = (open) => {
    const list = [];
    for (let i = open + 1; i < match.get(open); i++) {
      if (!word(i)) continue;
      list.push([toks[i].value, word(i + 1, "as") ? toks[i + 2].value : toks[i].value]);
      if (word(i + 1, "as")) i += 2;
    }
    return list;
  };
  const fromModule = (i) => {
    const m = word(i, "from") && toks[i + 1].type === "string" && /^\.\/([\w-]+)\.js$/.exec(toks[i + 1].value);
    return m ? m[1] : null;
  };
  // The end of the statement that `i` starts: its ; or where the next one starts.
  const statementEnd = (i) => {
    for (let j = i + 1; j < toks.length; j++) {
      if (j === match.get(parent[i])) return j;
      if (parent[j] !== parent[i]) continue;
      if (is(j, ";") || is(j, ",")) return j;
      if (toks[j].line && word(j) && /^(export|import|function|const|let|var|class|async)$/.test(toks[j].value)) return j;
    }
    return toks.length;
  };
  // The body of the function that `i` starts (function, arrow or method).
  const body = (i) => {
    let j = i;
    if (word(j, "async")) j++;
    if (word(j, "function")) {
      j++;
      if (is(j, "*")) j++;
      if (word(j)) j++;
    } else if (word(j) && is(j + 1, "(") && is(match.get(j + 1) + 1, "{")) {
      j++;
    }
    if (is(j, "(") && is(match.get(j) + 1, "{")) return [match.get(j) + 1, match.get(match.get(j) + 1) + 1];
    j = is(j, "(") ? match.get(j) + 1 : j + 1;
    if (!is(j, "=>")) return null;
    if (is(j + 1, "{")) return [j + 1, match.get(j + 1) + 1];
    return [j + 1, statementEnd(j)];
  };
  const made = [];
  toks.forEach((t, i) => {
    let start = null;
    if (word(i, "function")) start = word(i - 1, "async") ? i - 1 : i;
    else if (is(i, "=>")) start = is(i - 1, ")") ? match.get(i - 1) : i - 1;
    else if (word(i) && !KEYWORDS.has(t.value) && is(i + 1, "(") && is(match.get(i + 1) + 1, "{") && is(parent[i], "{") &&
      (is(i - 1, "{") || is(i - 1, ",") || is(i - 1, "*") || word(i - 1, "async") || word(i - 1, "get") || word(i - 1, "set"))) {
      start = i;   // a method of an object
    }
    if (start == null) return;
    if (is(i, "=>") && word(start - 1, "async")) start--;
    if (parent[start] === -1) return;   // a module's own function: see below
    const span = body(start);
    if (!span) return;
    const open = parent[start];
    const atOnce = is(open, "(") && word(open - 1) && is(open - 2, ".") && RUN_AT_ONCE.has(toks[open - 1].value);
    made.push({ start, to: span[1], atOnce });
  });
  for (let i = 0; i < toks.length; i++) {
    if (parent[i] !== -1) continue;
    if (word(i, "import")) {
      const end = statementEnd(i);
      let at = i;
      while (at < end && !word(at, "from")) at++;
      const m = fromModule(at);
      if (m && is(i + 1, "{")) for (const [name, as] of specifiers(i + 1)) imports.set(as, [m, name]);
      if (m && is(i + 1, "*") && word(i + 2, "as")) spaces.set(toks[i + 3].value, m);
      i = end;
      continue;
    }
    if (word(i, "export") && is(i + 1, "{")) {
      const close = match.get(i + 1);
      const m = fromModule(close + 1);
      for (const [name, as] of specifiers(i + 1)) exports.set(as, [m, name]);
      i = close;
      continue;
    }
    const exported = word(i, "export");
    let j = exported ? i + 1 : i;
    if (word(j, "async") && word(j + 1, "function")) j++;
    if (word(j, "function")) {
      const at = is(j + 1, "*") ? j + 2 : j + 1;
      const name = toks[at].value;
      const span = body(j);
      functions.set(name, span);
      if (exported) exports.set(name, [null, name]);
      i = span[1] - 1;
      continue;
    }
    if (word(j) && /^(const|let|var)$/.test(toks[j].value) && word(j + 1) && is(j + 2, "=")) {
      const name = toks[j + 1].value;
      const end = statementEnd(j + 3);
      // A function's body runs when it is called; anything else as the module loads.
      const span = (word(j + 3, "async") || word(j + 3, "function") || is(j + 3, "(") || word(j + 3)) && body(j + 3);
      functions.set(name, span && span[1] <= end + 1 ? span : [j + 3, j + 3]);
      if (exported) exports.set(name, [null, name]);
      i = end;
    }
  }
  return { toks, parent, match, imports, spaces, exports, functions, made };
}

// Follows imports and exports to where a function is made: [module, name], or null.
function definition(modules, [m, name], seen = new Set()) {
  const mod = modules.get(m);
  if (!mod || seen.has(`${m} ${name}`)) return null;
  seen.add(`${m} ${name}`);
  const [from, local] = mod.exports.get(name) || [null, name];
  if (from) return definition(modules, [from, local], seen);
  if (mod.functions.has(local)) return [m, local];
  if (mod.imports.has(local)) return definition(modules, mod.imports.get(local), seen);
  return null;
}

// The functions that function `name` of module `m` calls as it runs, until
// it returns (or after an await): [module, name], where they are made.
function callsOf(modules, m, name) {
  const mod = modules.get(m);
  const { toks, parent } = mod;
  const [from, to] = mod.functions.get(name);
  const later = mod.made.filter((f) => !f.atOnce && f.start >= from && f.to <= to);
  const runsLater = (i) => later.some((f) => i >= f.start && i < f.to);
  const is = (i, value) => !!toks[i] && toks[i].type === "punct" && toks[i].value === value;
  const calls = [];
  for (let i = from; i < to; i++) {
    const t = toks[i];
    if (t.type !== "name" || KEYWORDS.has(t.value) || toks[i - 1]?.value === "function" || runsLater(i)) continue;
    const called = is(i + 1, "(");
    let target = null;
    if (is(i - 1, ".")) {
      const space = toks[i - 2] && mod.spaces.get(toks[i - 2].value);
      if (space && called) target = [space, t.value];
    } else {
      // Called, or given as it is to a call that runs it at once.
      const open = parent[i];
      const given = is(open, "(") && (is(i - 1, "(") || is(i - 1, ",")) && (is(i + 1, ")") || is(i + 1, ",")) &&
        is(open - 2, ".") && RUN_AT_ONCE.has(toks[open - 1].value);
      if (called || given) target = mod.functions.has(t.value) ? [m, t.value] : mod.imports.get(t.value);
    }
    const made = target && definition(modules, target);
    if (made) calls.push(made);
  }
  return calls;
}

// What the drawing runs (`reached`, as "module.js function") and the state's
// writers among it, each by the shortest way, as "module.js function → …".
function drawing(sources, entry = ["render", "renderAll"]) {
  const modules = new Map([...sources].map(([name, text]) => [name, readModule(text)]));
  const key = ([m, name]) => `${m}.js ${name}`;
  const writers = new Set(STATE_WRITERS.map((name) => key(["state", name])));
  const start = definition(modules, entry);
  if (!start) throw new Error(`no ${key(entry)}`);
  const way = new Map([[key(start), [key(start)]]]);
  const queue = [start];
  const faults = [];
  while (queue.length) {
    const at = queue.shift();
    for (const to of callsOf(modules, at[0], at[1])) {
      if (way.has(key(to))) continue;
      way.set(key(to), [...way.get(key(at)), key(to)]);
      if (writers.has(key(to))) faults.push(way.get(key(to)).join(" → "));
      else queue.push(to);
    }
  }
  return { reached: new Set(way.keys()), faults: faults.sort() };
}

// A small page: the state, a data module and a view, with `view`'s text as
// the view's, drawn by render.js.
function fixture(view, more = {}) {
  return new Map(Object.entries({
    state: `export const S = {};
      export function update(changes) { drawSoon(); }
      export function drawSoon() {}
      export function drawNow() { drawSoon(); }`,
    feed: `import { S, update } from "./state.js";
      export function setError(text) { update({ error: text }); }
      export const listed = (doc = S.live) => doc.roots.filter((id) => !id.hidden);
      export async function load() { const doc = await fetch("/x"); update({ live: doc }); }`,
    render: `import { S } from "./state.js";
      import { drawView } from "./view.js";
      export function renderAll() { drawView(); }`,
    view,
    ...more,
  }));
}

test("the checks find a writer the drawing reaches, from whichever module, and only then", () => {
  const view = (code, head = "") => `import { S } from "./state.js";
    import { listed, load, setError } from "./feed.js";
    import { h } from "./dom.js";
    ${head}
    export function drawView() { ${code} }`;
  const dom = { dom: "export function h(tag, props, ...kids) { return tag; }" };
  const cases = [
    // Reads, and writers left for later: a handler, a promise, a timer, a listener.
    [view("return listed().map((id) => h('li', { onclick: () => setError(id) }, id));"), []],
    [view("fetch('/y').then(() => setError('done'), (e) => setError(e.message));"), []],
    [view("setTimeout(() => load(), 10); document.addEventListener('click', setError);"), []],
    [view("return h('input', { onchange: setError, onclick: function () { load(); } });"), []],
    // Only the code: a writer's name in a string, a comment, a template's text or a regex.
    [view("// setError('x')\n return [\"setError('x')\", `update(${S.x}) setError()`, /setError\\(/.test('x')];"), []],
    // Writers the drawing runs: at once, in a callback that runs at once, given to one.
    [view("setError('x');"), ["render.js renderAll → view.js drawView → feed.js setError → state.js update"]],
    [view("listed().forEach((id) => { if (!id) setError('none'); });"),
      ["render.js renderAll → view.js drawView → feed.js setError → state.js update"]],
    [view("['a'].forEach(setError);"), ["render.js renderAll → view.js drawView → feed.js setError → state.js update"]],
    [view("return `${load()}`;"), ["render.js renderAll → view.js drawView → feed.js load → state.js update"]],
    // Under another name, through a module between, or a function of its own.
    [view("warn('x');", 'import { setError as warn } from "./feed.js";'),
      ["render.js renderAll → view.js drawView → feed.js setError → state.js update"]],
    [view("soon();", 'import { soon } from "./helper.js";'),
      ["render.js renderAll → view.js drawView → state.js drawSoon"],
      { helper: 'import { drawNow as now } from "./state.js";\nexport { drawSoon as soon } from "./state.js";\nexport const later = () => now();' }],
    [view("mark(); }\nfunction mark() { S.x && drawNow();", 'import { drawNow } from "./state.js";'),
      ["render.js renderAll → view.js drawView → view.js mark → state.js drawNow"]],
    [view("return state.update({});", 'import * as state from "./state.js";'),
      ["render.js renderAll → view.js drawView → state.js update"]],
  ];
  for (const [text, faults, more] of cases) {
    assert.deepEqual(drawing(fixture(text, { ...dom, ...more })).faults, faults, text);
  }
});

test("nothing the page runs while it is drawn changes the state or asks for a draw", () => {
  const sources = new Map(readdirSync(page).filter((f) => f.endsWith(".js"))
    .map((f) => [f.slice(0, -3), readFileSync(join(page, f), "utf8")]));
  // The checks read the page: the drawing reaches every view, and update is a writer.
  const modules = new Map([...sources].map(([name, text]) => [name, readModule(text)]));
  assert.deepEqual(callsOf(modules, "feed", "setError"), [["state", "update"]]);
  assert.ok(modules.get("cards").functions.has("renderMain") && modules.get("graph").functions.has("renderGraph"));
  const { reached, faults } = drawing(sources);
  for (const view of ["list.js renderList", "cards.js renderMain", "graph.js renderGraph", "others.js drawOthers",
    "details.js renderDetail", "phone.js renderPage", "timeline.js renderTimeline", "cloud.js renderCloudAlerts", "dom.js h"]) {
    assert.ok(reached.has(view), `the drawing runs ${view}`);
  }
  assert.deepEqual(faults, []);
});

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
