// Writes a built bundle into src/view/assets, or with --check on the command
// line only compares it with the committed file and fails when they differ.
import { readFileSync, writeFileSync } from "node:fs";
import { basename } from "node:path";

// `file`: where the bundle goes; `rebuild`: the npm script that makes it.
export function writeOrCheck(file, text, rebuild) {
  const name = basename(file);
  if (process.argv.includes("--check")) {
    let committed = "";
    try { committed = readFileSync(file, "utf8"); } catch {}
    if (committed !== text) {
      console.error(`src/view/assets/${name} differs from a fresh build: run npm run ${rebuild}`);
      process.exit(1);
    }
    console.log(`${name} matches a fresh build`);
  } else {
    writeFileSync(file, text);
    console.log(`wrote ${file} (${text.length} bytes)`);
  }
}
