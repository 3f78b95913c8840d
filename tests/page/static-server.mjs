// Serves a folder on 127.0.0.1 at an ephemeral port, as the shell serves the built page,
// and the shell's tile route /tiles/<map>/<z>/<x>/<y>.webp from `tile(map, z, x, y)`
// (an image as { type, body }, or null for a missing tile).
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export async function serveFolder(root, tile = () => null) {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
    const tilePath = /^\/tiles\/([^/]+)\/(\d+)\/(\d+)\/(\d+)\.webp$/.exec(path);
    if (tilePath) {
      const [, map, z, x, y] = tilePath;
      const image = tile(map, Number(z), Number(x), Number(y));
      if (image) response.writeHead(200, { "Content-Type": image.type }).end(image.body);
      else response.writeHead(404).end();
      return;
    }
    if (path === "/favicon.ico") {
      // Browsers ask for it on their own; the page has none.
      response.writeHead(204).end();
      return;
    }
    const relative = normalize(path === "/" ? "/index.html" : path).replace(/^([/\\])+/, "");
    const file = join(root, relative);
    if (!file.startsWith(root + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
