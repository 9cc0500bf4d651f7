// Bundles the viewer page's modules (src/view/page, from main.js) into the one
// script the viewer serves, src/view/assets/app.js: a single strict block that
// defines no global, readable as written (not minified), each module marked by
// its path. The same sources always give the same bytes. First it makes the
// page's table of the agents' names, src/view/page/agents.js, from the
// program's registry of the agents (src/core/agents.hpp; tools/agents-table.mjs),
// and stops on a row of it that it can't read.
//   node tools/build-app.mjs           writes both files
//   node tools/build-app.mjs --check   fails when a committed file differs
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { agentsModule } from "./agents-table.mjs";
import { writeOrCheck } from "./bundle-output.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(root, "src/view/assets/app.js");

const registry = readFileSync(join(root, "src/core/agents.hpp"), "utf8");
writeOrCheck(join(root, "src/view/page/agents.js"), agentsModule(registry), "build-app");

const result = await build({
  entryPoints: ["src/view/page/main.js"],
  absWorkingDir: root,
  bundle: true,
  format: "iife",
  target: "es2020",
  charset: "utf8",
  legalComments: "none",
  banner: { js: "// Built by tools/build-app.mjs from src/view/page: edit those, then run npm run build-app." },
  write: false,
  logLevel: "warning",
});
const text = result.outputFiles[0].text;

writeOrCheck(out, text, "build-app");
