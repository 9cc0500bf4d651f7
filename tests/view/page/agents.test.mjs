// The page's table of the agents' names is made from the program's registry
// of the agents: every row read, or no table at all.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { agentsModule } from "../../../tools/agents-table.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "../../..");
const registry = readFileSync(join(root, "src/core/agents.hpp"), "utf8");

// A registry of `rows` (the text between the table's braces, one row a line).
const table = (size, ...rows) =>
  `inline constexpr std::array<Agent, ${size}> all = {{\n${rows.map((r) => `    ${r}\n`).join("")}}};\n`;

// The names the module's text gives, by provider.
const names = (text) =>
  Object.fromEntries([...text.matchAll(/^ {2}("[^"]*"): ("[^"]*"),$/gm)].map(([, p, n]) => [JSON.parse(p), JSON.parse(n)]));

test("each of the registry's agents is named on the page", () => {
  const rows = registry.match(/\.provider = "([^"]*)"/g).map((row) => row.slice(13, -1));
  assert.deepEqual(Object.keys(names(agentsModule(registry))), rows);
  assert.equal(names(agentsModule(registry))["claude-code"], "Claude Code");
});

test("a row written over two lines is read", () => {
  const text = agentsModule(table(2, '{.provider = "a", .name = "A", .about = ""},',
    '{.provider = "b",\n     .name = "B"},'));
  assert.deepEqual(names(text), { a: "A", b: "B" });
});

test("a row it can't read stops it", () => {
  const cases = {
    "name first": table(2, '{.provider = "a", .name = "A"},', '{.name = "B", .provider = "b"},'),
    "an escaped quote": table(2, '{.provider = "a", .name = "A"},', '{.provider = "b", .name = "B \\"2\\""},'),
    "a row it doesn't see": table(3, '{.provider = "a", .name = "A"},', '{.provider = "b", .name = "B"},',
      '{ .name = "C" },'),
    "no table": "inline constexpr std::array<Agent, 1> every = {{\n}};\n",
  };
  for (const [what, text] of Object.entries(cases))
    assert.throws(() => agentsModule(text, "agents.hpp"), /^Error: agents\.hpp: /, what);
});
