// A tiny static server for the page's tests: the page's files as the viewer
// serves them (with its content security policy), and /test.html, the same
// page with a fake data source loaded before the script.
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ASSETS = join(here, "../../../src/view/assets");

export const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; " +
  "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

function testPage(assets) {
  const page = readFileSync(join(assets, "index.html"), "utf8");
  const at = page.indexOf('<script src="/app.js"');
  if (at < 0) throw new Error("index.html loads no /app.js");
  return page.slice(0, at) + '<script src="/fake-source.js"></script>\n' + page.slice(at);
}

// With a key, /api/ requests answer as a viewer that has none of its routes
// yet: 403 without that key, else 404; with `stream` too, /api/stream with the
// key is an open change stream. Each is recorded in `requests`. `rekey` then
// stands for another viewer taking the port over: a new key, and the open
// streams broken. The page's files are this checkout's, or those in `assets`
// (another build's src/view/assets).
export function serve({ key = null, stream = false, assets = ASSETS } = {}) {
  const requests = [];
  const streams = new Set();
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const path = url.pathname;
    if (path.startsWith("/api/")) {
      const given = req.headers["x-kestrune-key"] ?? (path === "/api/stream" ? url.searchParams.get("key") : null);
      requests.push({ path, key: given });
      const ok = key != null && given === key;
      if (ok && stream && path === "/api/stream") {
        res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
        res.write("retry: 200\n\n");
        streams.add(res);
        res.on("close", () => streams.delete(res));
        return;
      }
      res.writeHead(ok ? 404 : 403, { "Content-Type": "text/plain" });
      res.end(ok ? "Not found" : "Open the viewer with the link `kestrune view` printed: it carries this run's key.");
      return;
    }
    let body;
    let file = path;
    try {
      if (path === "/test.html") body = testPage(assets);
      else if (path === "/fake-source.js") body = readFileSync(join(here, "fake-source.js"));
      else {
        if (path === "/") file = "/index.html";
        if (!["/index.html", "/app.js", "/app.css", "/d3.min.js", "/icon.svg"].includes(file)) throw new Error("no file");
        body = readFileSync(join(assets, file));
      }
    } catch {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("Not found");
      return;
    }
    const type = TYPES[file.slice(file.lastIndexOf("."))] || "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = CSP;
    res.writeHead(200, headers);
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        requests,
        rekey(next) {
          key = next;
          for (const res of streams) res.destroy();
        },
        close: () => new Promise((r) => {
          for (const res of streams) res.destroy();
          server.close(r);
          server.closeAllConnections();
        }),
      });
    });
  });
}
