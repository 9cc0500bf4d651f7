// The viewer page's table of the agents' names (src/view/page/agents.js),
// made from the text of the program's registry of the agents
// (src/core/agents.hpp). A row it can't read stops it: the page would lack
// that agent's name without a word.

// A row of the registry starts with its provider and its name.
const ROW = /\{\s*\.provider\s*=\s*("[^"\\\n]*")\s*,\s*\.name\s*=\s*("[^"\\\n]*")/g;

// The module's text from the registry's text `registry`; throws when the
// table `all` or one of its rows can't be read.
export function agentsModule(registry, file = "src/core/agents.hpp") {
  const table = registry.match(/std::array<Agent,\s*(\d+)>\s+all\s*=\s*\{\{([\s\S]*?)\n\}\};/);
  if (!table) throw new Error(`${file}: the table of the agents, all, isn't found`);
  const [, size, body] = table;
  const rows = [...body.matchAll(ROW)];
  const named = (body.match(/\.provider\s*=/g) || []).length;
  if (rows.length !== Number(size) || named !== Number(size)) {
    const read = rows.map(([, provider]) => provider).join(", ") || "none";
    throw new Error(
      `${file}: all holds ${size} agents (${named} with a .provider), and ${rows.length} rows ` +
        `start {.provider = "...", .name = "..." as they must (read: ${read})`,
    );
  }
  const names = rows.map(([, provider, name]) => `  ${provider}: ${name},`).join("\n");
  return "// Made by tools/build-app.mjs from src/core/agents.hpp: edit the registry\n" +
    "// there, then run npm run build-app.\n" +
    "// The agents' names, by provider.\n" +
    `export const PROVIDER_NAME = {\n${names}\n};\n`;
}
