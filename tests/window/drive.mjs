// Starts the real program through WebKitWebDriver and checks the page
// bridge from inside the page.
//   node drive.mjs <program> <artefact folder>
import { execFileSync, spawnSync } from "node:child_process";
import { createWriteStream, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { chooseFile } from "../webdriver/file-dialog.mjs";
import { LogWatch } from "../webdriver/program-log.mjs";
import { Driver, pidsOf, poll, sleep } from "../webdriver/webdriver.mjs";
import { writeZip } from "../webdriver/zip.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [program, artifacts] = process.argv.slice(2);
const programPath = realpathSync(program);
const deadline = setTimeout(() => fail("the run took longer than 200 s"), 200_000);

let driver;
let programLog;
let output;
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
  // The process group is removed by the caller anyway.
  await driver?.stop().catch(() => {});
  process.exit(1);
}

// The width and height of the first image in the window's _NET_WM_ICON (as
// xprop describes it), or what was found instead.
function windowIcon() {
  let ids;
  try {
    ids = execFileSync("xdotool", ["search", "--name", "^Orlenta$"]).toString().trim().split("\n");
  } catch {
    return "no window named Orlenta";
  }
  const seen = [];
  for (const id of ids) {
    const prop = execFileSync("xprop", ["-id", id, "-notype", "-len", "8", "_NET_WM_ICON"]).toString();
    const size = prop.match(/Icon \((\d+) x (\d+)\)/);
    if (size) return [Number(size[1]), Number(size[2])];
    seen.push(prop.trim());
  }
  return seen;
}

// The program logged no warning or error since the last look but those
// `expected` names (texts the "<level> <message>" line starts with).
async function checkLogClean(part, expected = []) {
  const unexpected = await programLog.unexpected(expected);
  check(unexpected.length === 0, `${part} logs no warning or error it did not expect`, unexpected);
}

// Runs `body` in the page; it ends by calling done(value).
function inPage(body, timeoutMs = 30_000) {
  return driver.runAsync(body, timeoutMs);
}

// The program where its window cannot run: one line on standard error and
// exit status 1, whatever stopped it.
function checkStartFailures() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const cases = [
    { what: "without a display", env, says: "启动失败: 无法打开窗口：" },
    { what: "with an invalid setting", env: { ...env, ORLENTA_DATA_IV: "zz" }, says: "启动失败: " },
  ];
  for (const c of cases) {
    const run = spawnSync(programPath, [], { env: c.env, encoding: "utf8", timeout: 60_000 });
    const lines = run.stderr.split("\n").filter((l) => l.startsWith("启动失败: "));
    check(run.status === 1 && lines.length === 1 && lines[0].startsWith(c.says) && run.stdout === "",
      `${c.what} the program reports "启动失败: …" on standard error and exits with 1`,
      { status: run.status, signal: run.signal, stderr: run.stderr, stdout: run.stdout });
  }
}

// A web server that counts what reaches it: the window must never load
// anything from outside its own page.
async function outsideServer() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    res.end("<!doctype html><title>outside</title>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, seen, url: (path) => `http://127.0.0.1:${server.address().port}${path}` };
}

// The view stays on the page, opens no other window, and the bridge answers
// only the page: a document at another address is refused.
async function checkConfinement() {
  const outside = await outsideServer();
  try {
    await inPage(`
      location.href = ${JSON.stringify(outside.url("/away"))};
      const a = document.createElement("a");
      a.href = ${JSON.stringify(outside.url("/link"))};
      a.target = "_blank";
      document.body.appendChild(a);
      a.click();
      a.remove();
      window.open(${JSON.stringify(outside.url("/popup"))});
      setTimeout(() => done(true), 1500);`).catch(() => {});
    const where = await inPage(`done(location.href)`);
    check(where.startsWith("app://localhost/"), "navigating away leaves the view on the page", where);
    const handles = await driver.s("GET", "/window/handles");
    check(handles.length === 1, "no other window opens", handles);
    check(outside.seen.length === 0, "nothing outside the page is loaded", outside.seen);

    // about:blank is the one other address the view may show; from there the
    // channel refuses every call.
    await inPage(`location.href = "about:blank"; setTimeout(() => done(true), 500);`).catch(() => {});
    const refused = await poll(() => inPage(`
        if (location.href !== "about:blank") {
          done(null);
        } else {
          const message = JSON.stringify({ name: "Status", args: [] });
          window.webkit.messageHandlers.orlenta.postMessage(message).then(
            (reply) => done({ answered: reply }),
            (e) => done({ refused: String(e && e.message !== undefined ? e.message : e) }));
        }`).catch(() => null), (seen) => seen !== null, 5_000, 100);
    check(refused !== null && refused.refused === "只有应用自身的页面可以调用",
      "a document at another address cannot call the bridge", refused);
  } finally {
    outside.server.close();
  }
}

// The preview tab on the demo map: real tiles through the window's own tile
// route, drawn whole; coordinate labels; and the traffic chart moving while a
// client asks the endpoint for tiles.
async function checkPreview(map) {
  await driver.clickButton("地图预览");
  const images = await inPage(`
    const started = Date.now();
    (function wait() {
      const loaded = [...document.querySelectorAll(".preview-tiles img.leaflet-tile-loaded")];
      if (loaded.length > 0 || Date.now() - started > 20000) {
        done(loaded.map((img) => ({ src: img.getAttribute("src"), w: img.naturalWidth, h: img.naturalHeight })));
      } else {
        setTimeout(wait, 100);
      }
    })();`);
  check(images.length > 0 && images.every((i) => i.w === 256 && i.h === 256 && i.src.startsWith(`/tiles/${map}/`)),
    "the preview shows the map's tiles from the window's tile route, 256 x 256", images);
  const own = await inPage(`
    fetch("/tiles/${map}/0/0/0.webp").then((r) => done(r.status), (e) => done(String(e)));`);
  check(own === 200, "the page itself may fetch from the tile route", own);

  await inPage(`document.querySelectorAll(".preview-switch input")[1].click(); done(true)`);
  const labels = await pageValue(`[...document.querySelectorAll(".tile-label")].map((l) => l.textContent)`,
    (seen) => seen.includes("0/0/0") || seen.includes("1/0/0"));
  check(labels.includes("0/0/0") || labels.includes("1/0/0"), "瓦片坐标 labels the tiles", labels);

  const points = () => inPage(`done(Number(document.querySelector(".traffic-chart")?.dataset.points ?? -1))`);
  const before = await points();
  let answered = 0;
  for (let i = 0; i < 60; i++) {
    const r = await fetch(`http://localhost:8080/${map}/0/0/0.webp`).catch(() => null);
    if (r?.status === 200) answered++;
    await r?.arrayBuffer();
  }
  // The page hears of them with the next samples, a second apart.
  const readTotals = () =>
    inPage(`done([...document.querySelectorAll(".traffic-panel .tile-stat-value")].map((v) => v.textContent))`);
  const totals = await poll(readTotals, (t) => Number(t[0]) >= 60);
  const after = await poll(points, (p) => p > before);
  check(answered === 60 && after > before && Number(totals[0]) >= 60,
    "the traffic chart moves and counts the requests while a client asks for tiles", { answered, before, after, totals });
  writeFileSync(join(artifacts, "preview.png"), await driver.screenshot());
  await checkOverlayOutline(map);
  await driver.clickButton("服务");
}

// Polls `expression` in the page until `ok` holds for its value (or 20 s pass); the last value.
const pageValue = (expression, ok) => poll(() => inPage(`done(${expression})`), ok);

// A package imported through the resources tab's dialog, then the preview's
// 覆盖层 outlines exactly its tiles of the zoom shown, at each zoom. The
// overlay is cleared again at the end.
async function checkOverlayOutline(map) {
  const tile = async (key) => Buffer.from(await (await fetch(`http://localhost:8080/${map}/${key}.webp`)).arrayBuffer());
  // Another tile's picture under each key, so the import shows.
  const imported = { "0/0/0": await tile("1/1/1"), "1/0/0": await tile("0/0/0"), "1/1/1": await tile("1/0/0") };
  const clear = () => inPage(`window.orlentaBridge.call("ClearOverlay").then(() => done(true), (e) => done(String(e)))`);
  const overlayTotal = () => inPage(`window.orlentaBridge.call("OverlayInfo").then((i) => done(i.total), (e) => done(String(e)))`);
  // A run that failed half-way may have left its import behind.
  await clear();
  check((await overlayTotal()) === 0, "the overlay starts empty");
  const folder = mkdtempSync(join(tmpdir(), "orlenta-window-"));
  try {
    const zip = join(folder, "outline.zip");
    writeZip(zip, Object.entries(imported).map(([key, bytes]) => [`${map}/${key}.webp`, bytes]));
    await driver.clickButton("地图资源");
    await driver.clickButton("导入地图包");
    await chooseFile(zip);
    const total = await poll(overlayTotal, (t) => t === 3);
    check(total === 3, "the package imports through the window's dialog", total);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }

  await driver.clickButton("地图预览");
  await pageValue(`document.querySelectorAll(".preview-tiles img.leaflet-tile-loaded").length`, (n) => n > 0);
  await inPage(`document.querySelectorAll(".preview-switch input")[0].click(); done(true)`);
  const outlined = (zoom) =>
    pageValue(`[...document.querySelectorAll(".tile-overlay")].map((t) => t.dataset.tile).sort()`,
      (tiles) => tiles.length > 0 && tiles.every((t) => t.startsWith(`${zoom}/`)));
  const zoom0 = await outlined(0);
  check(JSON.stringify(zoom0) === JSON.stringify(["0/0/0"]), "覆盖层 outlines the imported tile of zoom 0 only", zoom0);
  await inPage(`document.querySelector(".leaflet-control-zoom-in").click(); done(true)`);
  const zoom1 = await outlined(1);
  check(JSON.stringify(zoom1) === JSON.stringify(["1/0/0", "1/1/1"]), "zoomed in, it outlines the imported tiles of zoom 1",
    zoom1);
  await sleep(300);  // let the zoom's animation end before the picture
  writeFileSync(join(artifacts, "preview-outline.png"), await driver.screenshot());
  const cleared = await clear();
  check(cleared === true, "the overlay clears again", cleared);
}

async function main() {
  checkStartFailures();
  output = createWriteStream(join(artifacts, "driver.log"));
  // The program inherits this environment from the driver.
  driver = await Driver.start(output, { ...process.env, ORLENTA_AUTOMATION: "1" });
  await driver.open(programPath);
  programLog = new LogWatch(driver);
  log(`session ${driver.session}`);

  const ready = await poll(
    () => inPage(`done(!!window.orlentaBridge && document.readyState === "complete" && location.href)`), Boolean);
  if (!ready) return fail("the page did not load");
  check(ready.startsWith("app://localhost/"), "the page is served from app://localhost/", ready);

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
  // The base loading task has ended once it logged its outcome; what it
  // logs belongs to this part.
  const loaded = await poll(
    () => inPage(`window.orlentaBridge.call("GetLogs").then((v) => done(v.map((e) => e.level + " " + e.message)))`),
    (lines) => lines.some((l) => /^(error 加载瓦片失败：|info 已找到本地 cloudflared|error 准备 cloudflared 失败)/.test(l)),
    30_000);
  check(Array.isArray(loaded), "the base loading ends", loaded);
  // Run from the build folder there is no deploy.yaml and no data/: the
  // overlay has no key and the base map is missing.
  await checkLogClean("startup", ["warn 加载地图资源更新层失败：", "error 加载瓦片失败：缺少地图数据文件："]);

  // With a demo distribution and tests/support/stand-in-cloudflared beside
  // the program (ORLENTA_TUNNEL_CHECK=1): the base map loads, Start succeeds,
  // a tile answers on localhost:8080 and the stand-in found there runs.
  if (process.env.ORLENTA_TUNNEL_CHECK === "1") {
    const info = await poll(
      () => inPage(`window.orlentaBridge.call("TileInfo").then(done, (e) => done({ e: e.message }))`),
      (i) => i.loaded, 30_000);
    check(info.loaded === true && info.total > 0, "the base map loads", info);
    const started = await inPage(`
      window.orlentaBridge.call("Start").then(() => done({ ok: true }), (e) => done({ ok: false, e: e.message }));`);
    check(started.ok, "Start succeeds", started);
    const map = Object.keys(info.maps || {})[0];
    const tile = await fetch(`http://localhost:8080/${map}/0/0/0.webp`, { signal: AbortSignal.timeout(10_000) })
      .then(async (r) => ({ status: r.status, type: r.headers.get("content-type"), size: (await r.arrayBuffer()).byteLength }))
      .catch((e) => ({ error: String(e) }));
    check(tile.status === 200 && tile.type === "image/webp" && tile.size > 0, "a tile answers on localhost:8080", tile);
    const logs = await poll(
      () => inPage(`window.orlentaBridge.call("GetLogs").then((v) => done(v.map((e) => e.message)))`),
      // Its line on standard error too (a warning), so that it is counted here.
      (messages) => messages.some((m) => m.includes("stand-in: connected")) &&
        messages.some((m) => m.includes("stand-in: token given")), 10_000);
    check(logs.some((m) => m.includes("stand-in: connected")), "the stand-in cloudflared beside the program runs", logs);
    await checkPreview(map);
    await checkLogClean("the tunnel check", ["warn cloudflared: stand-in: token given"]);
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
  await checkLogClean("failed calls", []);

  const rect = await driver.s("GET", "/window/rect");
  check(rect.width >= 880 && rect.height >= 600, "the window is at least 880 x 600", rect);
  const icon = windowIcon();
  check(Array.isArray(icon) && icon[0] > 0 && icon[1] > 0, "the window shows the program's icon", icon);

  // The page's layout in WebKitGTK, with the shared probes: statistic tiles
  // holding the largest figures, the resources form, and scrolling back
  // through a long log of mixed lengths.
  await driver.s("POST", "/timeouts", { script: 120_000 });
  await driver.run(readFileSync(join(here, "../page/layout-probes.js"), "utf8"));
  const probe = (call) =>
    inPage(`${call}.then(done, (e) => done([String(e && e.stack)]))`, 120_000);
  const maps = Object.fromEntries(["a", "b", "c", "d", "e"].map((name) => [name, 200_000]));
  const tiles = { total: 1_000_000, size: 20 * 1024 ** 3, maps, loaded: true };
  await driver.run(`window.orlentaBridge.__deliver([["tiles:loaded", arguments[0]]]);`, tiles);
  const statTiles = () => probe(`window.layoutProbes.frames(2).then(window.layoutProbes.statTiles)`);
  const service = await statTiles();
  check(service.length === 0, "statistic tiles with large figures stay legible", service);
  await driver.clickButton("地图资源");
  const resources = await statTiles();
  check(resources.length === 0, "the same in the resources tab", resources);
  const form = await probe(`window.layoutProbes.frames(2).then(window.layoutProbes.remoteForm)`);
  check(form.length === 0, "the server address field and the map selector line up", form);
  writeFileSync(join(artifacts, "resources.png"), await driver.screenshot());
  await driver.clickButton("服务");
  await probe(`window.layoutProbes.fillLog(10000).then(() => [])`);
  const back = await probe(`window.layoutProbes.scrollBack({ step: 600, chunks: 2 })`);
  check(back.length === 0, "scrolling back through 10,000 log entries never jumps", back);
  const fills = await probe(`window.layoutProbes.chunkFills()`);
  check(fills.length === 0, "a chunk filling up leaves the log's view alone", fills);

  // A file dialog still open when the window closes is dismissed, so the
  // call waiting for it ends and the program can exit.
  const importing = await inPage(`
    let answered = false;
    window.orlentaBridge.call("ImportMapPackage").then(() => {}, (e) => { answered = e.message; });
    setTimeout(() => done(answered), 500);`);
  if (importing === false) {
    const dialogOpen = await poll(() => {
      try {
        return execFileSync("xdotool", ["search", "--name", "选择地图资源包"]).length > 0;
      } catch {
        return false;  // xdotool fails while no window matches
      }
    }, Boolean, 10_000);
    check(dialogOpen, "ImportMapPackage shows the file dialog");
  } else {
    log(`skip the dialog check: ImportMapPackage answered ${JSON.stringify(importing)}`);
  }

  await checkLogClean("the layout and the file dialog", []);

  await sleep(300);  // let the page draw the entry it just received
  writeFileSync(join(artifacts, "window.png"), await driver.screenshot());
  log(`screenshot: ${join(artifacts, "window.png")}`);

  await checkConfinement();

  // Closing the window ends the program.
  const pids = pidsOf(programPath);
  check(pids.length === 1, "one program process runs", pids);
  // Its ORLENTA_ settings (here ORLENTA_AUTOMATION) were read and are gone,
  // also from the block the system shows of its original environment.
  if (pids.length === 1) {
    const environ = readFileSync(`/proc/${pids[0]}/environ`, "latin1");
    check(environ.includes("PATH=") && !environ.includes("ORLENTA_"),
          "the program's /proc/<pid>/environ holds no ORLENTA_ setting",
          environ.split("\0").filter((e) => e.includes("ORLENTA")));
  }
  await driver.s("DELETE", "/window").catch(() => {});
  driver.session = null;
  const gone = await poll(() => pids.every((pid) => !pidsOf(programPath).includes(pid)), Boolean, 30_000);
  check(gone, "closing the window ends the program", pids);

  await driver.stop();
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
