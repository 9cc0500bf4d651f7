// Rasterises the icon and the page's small marks from their SVG sources in
// tools/images with headless Chromium, then writes src/view/assets/icon.svg
// (both schemes' PNGs in one SVG) and the marks' data URLs into app.js.
//   node tools/make-images.mjs
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "../tests/view/page/browser.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const images = join(root, "tools/images");
const assets = join(root, "src/view/assets");

async function png(page, name, size) {
  const svg = readFileSync(join(images, name), "utf8");
  await page.setViewport({ width: size, height: size, deviceScaleFactor: 1 });
  await page.setContent(
    `<html><body style="margin:0;background:transparent">` +
    `<img src="data:image/svg+xml;base64,${Buffer.from(svg).toString("base64")}" width="${size}" height="${size}" style="display:block">` +
    `</body></html>`);
  await page.evaluate(() => document.images[0].decode());
  const bytes = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
  return "data:image/png;base64," + Buffer.from(bytes).toString("base64");
}

const browser = await launch();
try {
  const page = await browser.newPage();
  const light = await png(page, "icon-light.svg", 128);
  const dark = await png(page, "icon-dark.svg", 128);
  writeFileSync(join(assets, "icon.svg"),
    `<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">` +
    `<style>.dark{display:none}@media (prefers-color-scheme:dark){.light{display:none}.dark{display:inline}}</style>` +
    `<image class="light" width="128" height="128" href="${light}"/>` +
    `<image class="dark" width="128" height="128" href="${dark}"/>` +
    `</svg>\n`);

  let app = readFileSync(join(assets, "app.js"), "utf8");
  for (const [name, file, size] of [["FIT_PNG", "magnifier.svg", 40]]) {
    const line = new RegExp(`^(\\s*)const ${name} = ".*";$`, "m");
    if (!line.test(app)) throw new Error(`app.js has no line "const ${name} = ...;"`);
    const url = await png(page, file, size);
    app = app.replace(line, (_, indent) => `${indent}const ${name} = "${url}";`);
  }
  writeFileSync(join(assets, "app.js"), app);
  console.log("wrote icon.svg and the marks in app.js");
} finally {
  await browser.close();
}
