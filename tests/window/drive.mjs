// A small WebDriver client that starts the real program through
// WebKitWebDriver and checks the page bridge from inside the page.
//   node drive.mjs <program> <artefact folder>
import { execFileSync, spawn } from "node:child_process";
import { createWriteStream, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

const [program, artifacts] = process.argv.slice(2);
const programPath = realpathSync(program);
const deadline = setTimeout(() => fail("the run took longer than 200 s"), 200_000);

let driver;
let output;
let session;
let failures = 0;

function log(line) {
  process.stdout.write(`window: ${line}\n`);
}

function check(ok, what, detail) {
  if (ok) {
    log(`ok   ${what}`);
  } else {
    failures++;
    log(`FAIL ${what}${detail === undefined ? "" : `: ${JSON.stringify(detail)}`}`);
  }
}

async function fail(reason) {
  log(`FAIL ${reason}`);
  await stopDriver();
  process.exit(1);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let base;
async function wd(method, path, body, timeoutMs = 30_000) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const answer = await response.json();
  if (!response.ok) {
    throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(answer.value)}`);
  }
  return answer.value;
}

// Runs `body` in the page; it ends by calling done(value).
function inPage(body, timeoutMs = 30_000) {
  return wd("POST", `/session/${session}/execute/async`,
    { script: `const done = arguments[arguments.length - 1];\n${body}`, args: [] }, timeoutMs);
}

function programPids() {
  const pids = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === programPath) pids.push(Number(name));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

async function stopDriver() {
  if (session) {
    const id = session;
    session = undefined;
    try {
      await wd("DELETE", `/session/${id}`, undefined, 10_000);
    } catch {
      // the process group is removed by the caller anyway
    }
  }
  if (driver && driver.exitCode === null) {
    driver.kill("SIGTERM");
    await Promise.race([new Promise((r) => driver.once("exit", r)), sleep(3000)]);
    if (driver.exitCode === null) driver.kill("SIGKILL");
  }
}

async function main() {
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  output = createWriteStream(join(artifacts, "driver.log"));
  // The program inherits this environment from the driver.
  driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: { ...process.env, ORLENTA_AUTOMATION: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  driver.stdout.pipe(output);
  driver.stderr.pipe(output);

  for (let i = 0; ; i++) {
    try {
      const status = await wd("GET", "/status", undefined, 2000);
      if (status.ready) break;
    } catch {
      // not listening yet
    }
    if (i > 100) return fail("WebKitWebDriver did not come up");
    await sleep(200);
  }

  const created = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: programPath, args: [] } } },
  }, 90_000);
  session = created.sessionId;
  log(`session ${session}`);

  for (let i = 0; ; i++) {
    const ready = await inPage(
      `done(!!window.orlentaBridge && document.readyState === "complete" && location.href)`);
    if (ready) {
      check(ready.startsWith("app://localhost/"), "the page is served from app://localhost/", ready);
      break;
    }
    if (i > 100) return fail("the page did not load");
    await sleep(200);
  }

  // The history: the banner first, as entry 1, every entry in key order.
  const history = await inPage(`
    window.orlentaBridge.call("GetLogs").then(
      (v) => done({ ok: true, v, keys: v.map((e) => Object.keys(e).join(",")) }),
      (e) => done({ ok: false, e: String(e && e.message) }));`);
  check(history.ok && Array.isArray(history.v) && history.v.length > 0, "GetLogs answers a list", history);
  const first = history.ok ? history.v[0] : {};
  check(first.seq === 1 && first.level === "info" && first.message === "=== Orlenta ===",
    "the history begins with the banner as entry 1", first);
  check(history.ok && history.keys.every((k) => k === "seq,time,level,message"),
    "entries keep the order seq, time, level, message", history.keys);
  const lastSeq = history.ok ? history.v[history.v.length - 1].seq : 0;

  // A later entry arrives as log:new, after the history's last one.
  const later = await inPage(`
    const got = [];
    window.orlentaBridge.on("log:new", (entry) => {
      got.push(entry);
      if (entry.message === "Tunnel 已停止") done({ ok: true, got });
    });
    window.orlentaBridge.call("Stop").catch((e) => done({ ok: false, e: String(e && e.message) }));`);
  const arrived = later.ok ? later.got[later.got.length - 1] : {};
  check(later.ok && arrived.seq > lastSeq && arrived.level === "info",
    "a later entry arrives as log:new with the next sequence number", later);

  // With a demo distribution and a stand-in cloudflared beside the program
  // (ORLENTA_TUNNEL_CHECK=1): the base map loads, Start succeeds and a tile
  // answers on localhost:8080.
  if (process.env.ORLENTA_TUNNEL_CHECK === "1") {
    let info = {};
    for (let i = 0; i < 150 && !info.loaded; i++) {
      info = await inPage(`window.orlentaBridge.call("TileInfo").then(done, (e) => done({ e: e.message }))`);
      if (!info.loaded) await sleep(200);
    }
    check(info.loaded === true && info.total > 0, "the base map loads", info);
    const started = await inPage(`
      window.orlentaBridge.call("Start").then(() => done({ ok: true }), (e) => done({ ok: false, e: e.message }));`);
    check(started.ok, "Start succeeds", started);
    const map = Object.keys(info.maps || {})[0];
    const tile = await fetch(`http://localhost:8080/${map}/0/0/0.webp`, { signal: AbortSignal.timeout(10_000) })
      .then(async (r) => ({ status: r.status, type: r.headers.get("content-type"), size: (await r.arrayBuffer()).byteLength }))
      .catch((e) => ({ error: String(e) }));
    check(tile.status === 200 && tile.type === "image/webp" && tile.size > 0, "a tile answers on localhost:8080", tile);
    const logs = await inPage(`window.orlentaBridge.call("GetLogs").then((v) => done(v.map((e) => e.message)))`);
    log(`log: ${JSON.stringify(logs)}`);
  }

  // Failures reach the page as rejected calls carrying the error's text.
  const errors = await inPage(`
    const b = window.orlentaBridge;
    const text = (p) => p.then((v) => ({ resolved: v }), (e) => ({ isError: e instanceof Error, message: e.message }));
    Promise.all([text(b.call("NoSuchOperation")), text(b.call("OpenExternal", 5)), text(b.call("OpenExternal", ""))])
      .then((r) => done({ r, remote: typeof b.settings.defaultRemoteUrl }));`);
  const [unknown, wrongType, empty] = errors.r;
  check(unknown.isError && unknown.message === "未知操作：NoSuchOperation", "an unknown operation rejects", unknown);
  check(wrongType.isError && wrongType.message.includes("OpenExternal"), "a wrong argument type rejects", wrongType);
  check("resolved" in empty && empty.resolved === null, "an operation without a result resolves with null", empty);
  check(errors.remote === "string", "settings.defaultRemoteUrl is a string", errors.remote);

  const rect = await wd("GET", `/session/${session}/window/rect`);
  check(rect.width >= 880 && rect.height >= 600, "the window is at least 880 x 600", rect);

  // A file dialog still open when the window closes is dismissed, so the
  // call waiting for it ends and the program can exit.
  const importing = await inPage(`
    let answered = false;
    window.orlentaBridge.call("ImportMapPackage").then(() => {}, (e) => { answered = e.message; });
    setTimeout(() => done(answered), 500);`);
  let dialogOpen = false;
  if (importing === false) {
    for (let i = 0; i < 50 && !dialogOpen; i++) {
      try {
        dialogOpen = execFileSync("xdotool", ["search", "--name", "选择地图资源包"]).length > 0;
      } catch {
        await sleep(200);  // xdotool fails while no window matches
      }
    }
    check(dialogOpen, "ImportMapPackage shows the file dialog");
  } else {
    log(`skip the dialog check: ImportMapPackage answered ${JSON.stringify(importing)}`);
  }

  await sleep(300);  // let the page draw the entry it just received
  const png = await wd("GET", `/session/${session}/screenshot`);
  writeFileSync(join(artifacts, "window.png"), Buffer.from(png, "base64"));
  log(`screenshot: ${join(artifacts, "window.png")}`);

  // Closing the window ends the program.
  const pids = programPids();
  check(pids.length === 1, "one program process runs", pids);
  await wd("DELETE", `/session/${session}/window`).catch(() => {});
  session = undefined;
  let gone = false;
  for (let i = 0; i < 150 && !gone; i++) {
    gone = pids.every((pid) => !programPids().includes(pid));
    if (!gone) await sleep(200);
  }
  check(gone, "closing the window ends the program", pids);

  await stopDriver();
  await new Promise((r) => output.end(r));
  // A sanitizer build reports what it found on the program's standard error.
  const report = readFileSync(join(artifacts, "driver.log"), "utf8")
    .split("\n").filter((l) => /ERROR: (Address|Leak)Sanitizer|runtime error:/.test(l));
  check(report.length === 0, "the program ends without sanitizer reports", report);
  clearTimeout(deadline);
  if (failures > 0) {
    log(`${failures} check(s) failed`);
    process.exit(1);
  }
  log("passed");
}

main().catch((e) => fail(e.stack || String(e)));
