// Writes a built file (a bundle of src/view/assets, say), or with --check on
// the command line only compares it with the committed file and fails when
// they differ.
import { readFileSync, writeFileSync } from "node:fs";
import { basename, dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");

// `file`: where the bundle goes; `rebuild`: the npm script that makes it.
export function writeOrCheck(file, text, rebuild) {
  const name = basename(file);
  const path = relative(root, file);
  if (process.argv.includes("--check")) {
    let committed = "";
    try { committed = readFileSync(file, "utf8"); } catch {}
    if (committed !== text) {
      console.error(`${path} differs from a fresh build: run npm run ${rebuild}`);
      process.exit(1);
    }
    console.log(`${name} matches a fresh build`);
  } else {
    writeFileSync(file, text);
    console.log(`wrote ${file} (${text.length} bytes)`);
  }
}
