// A pass-through proxy on 127.0.0.1 that records every request it forwards
// (method, path, If-None-Match, and the status that came back), so a test
// can see what a client asked of a server and what the server answered.
import { createServer, request as forward } from "node:http";

export function startRecordingProxy(target) {
  const to = new URL(target);
  const requests = [];
  const server = createServer((incoming, outgoing) => {
    const record = { method: incoming.method, path: incoming.url,
      ifNoneMatch: incoming.headers["if-none-match"] ?? null, status: null };
    requests.push(record);
    const upstream = forward({ host: to.hostname, port: to.port, method: incoming.method, path: incoming.url,
      headers: { ...incoming.headers, host: to.host } }, (answer) => {
      record.status = answer.statusCode;
      outgoing.writeHead(answer.statusCode, answer.headers);
      answer.pipe(outgoing);
    });
    upstream.on("error", () => outgoing.destroy());
    incoming.pipe(upstream);
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      requests,
      close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
    }));
  });
}
