// A remote tile server on 127.0.0.1: HEAD and GET for the files of a folder,
// each with a strong ETag of its content, 304 for a matching If-None-Match.
// With `dripMs`, a GET sends its head and then one byte of the body every
// `dripMs` milliseconds: a download that is still running whenever it is
// looked at. `gets()` counts the GETs begun.
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { join, normalize } from "node:path";

export function startTileServer(folder, { dripMs = 0 } = {}) {
  let gets = 0;
  const server = createServer(async (request, response) => {
    if (request.method === "GET") gets++;
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
    let body;
    try {
      if (path.includes("..")) throw new Error("outside");
      body = await readFile(join(folder, path));
    } catch {
      response.writeHead(404, { "content-type": "text/plain" }).end("not found\n");
      return;
    }
    const etag = `"${createHash("sha256").update(body).digest("hex").slice(0, 20)}"`;
    if (request.headers["if-none-match"] === etag) {
      response.writeHead(304, { etag }).end();
      return;
    }
    response.writeHead(200, { etag, "content-type": "image/webp", "content-length": body.length });
    if (request.method === "HEAD") {
      response.end();
    } else if (dripMs > 0) {
      let sent = 0;
      const drip = setInterval(() => {
        response.write(body.subarray(sent, ++sent));
        if (sent === body.length) {
          clearInterval(drip);
          response.end();
        }
      }, dripMs);
      response.on("close", () => clearInterval(drip));
    } else {
      response.end(body);
    }
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      gets: () => gets,
      close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
    }));
  });
}
