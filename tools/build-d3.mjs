// Bundles the D3 modules the viewer's graph uses into one minified script that
// defines the global `d3`, with each module's licence at its top.
//   node tools/build-d3.mjs           writes src/view/assets/d3.min.js
//   node tools/build-d3.mjs --check   fails when the committed file differs
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { writeOrCheck } from "./bundle-output.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(root, "src/view/assets/d3.min.js");
const pkg = JSON.parse(readFileSync(join(root, "package.json"), "utf8"));
const modules = Object.keys(pkg.dependencies).filter((m) => m.startsWith("d3-")).sort();

function licence(name) {
  const dir = join(root, "node_modules", name);
  const { version } = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  if (version !== pkg.dependencies[name])
    throw new Error(`${name} is ${version}, package.json asks for ${pkg.dependencies[name]}: run npm ci`);
  const text = readFileSync(join(dir, "LICENSE"), "utf8").trim().replaceAll("*/", "* /");
  return `/*! ${name} ${version}\n${text}\n*/`;
}

const entry = modules.map((m) => `export * from "${m}";`).join("\n");
const result = await build({
  stdin: { contents: entry, resolveDir: root, loader: "js" },
  bundle: true,
  minify: true,
  format: "iife",
  globalName: "d3",
  target: "es2020",
  legalComments: "none",
  banner: { js: modules.map(licence).join("\n") },
  write: false,
  logLevel: "warning",
});
const text = result.outputFiles[0].text;

writeOrCheck(out, text, "build-d3");
