// Drives the real program in a distribution folder through what an operator
// does, asserting what the page shows at each step.
//   node drive.mjs <distribution> <base store> <orlenta-store> <artefact folder>
// The distribution holds the program, deploy.yaml, bin/linux/cloudflared (a
// stand-in) and an empty data/; the base store is copied in after the first
// run, which shows the page without it.
import { execFileSync, spawn } from "node:child_process";
import {
  appendFileSync, copyFileSync, cpSync, createWriteStream, existsSync, mkdirSync, readdirSync, readFileSync, rmSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { chooseFile } from "../webdriver/file-dialog.mjs";
import { startRecordingProxy } from "./recording-proxy.mjs";
import { startTileServer } from "./tile-server.mjs";
import { importPageModule } from "../webdriver/page-module.mjs";
import { LogWatch } from "../webdriver/program-log.mjs";
import { Driver, pidsOf, poll } from "../webdriver/webdriver.mjs";
import { writeZip } from "../webdriver/zip.mjs";

// Byte counts as the page writes them.
const { formatBytes } = await importPageModule("format.ts");

const [dist, demoStore, storeProgram, artifacts] = process.argv.slice(2);
const program = join(dist, "orlenta");
const settings = join(dist, "deploy.yaml");
const standIn = join(dist, "bin", "linux", "cloudflared");
const exitFlag = join(dist, "bin", "linux", "exit-now");
const local = "http://localhost:8080";

let driver;
let programLog;
let shots = 0;
let current = "start-up";

function log(line) {
  process.stdout.write(`e2e: ${line}\n`);
}

// ---- what the page shows --------------------------------------------------

const probes = {
  status: `return document.querySelector(".status .dot").className + " | " +
                  document.querySelector(".status-text").textContent;`,
  brand: `return document.querySelector(".brand-title").textContent + " / " +
                 document.querySelector(".brand-sub").textContent;`,
  errorBar: `const e = document.querySelector(".error-bar"); return e ? e.textContent : null;`,
  logs: `return [...document.querySelectorAll(".log-line")].map(
           (l) => l.className.replace("log-line ", "") + " " + l.querySelector(".log-text").textContent);`,
  // One line per row of statistic tiles: "label=value, ...".
  stats: `return [...document.querySelectorAll(".tile-summary")].map((row) =>
           [...row.querySelectorAll(".tile-stat")].map((t) =>
             t.querySelector(".tile-stat-label").textContent + "=" +
             t.querySelector(".tile-stat-value").textContent).join(", "));`,
  lists: `return [...document.querySelectorAll(".tile-list")].map((list) =>
           [...list.querySelectorAll(".tile-item")].map((i) => i.textContent).join(", "));`,
  overlayResult: `return [...document.querySelectorAll(".overlay-panel .overlay-result-line")].map((e) => e.textContent);`,
  overlayDetails: `return [...document.querySelectorAll(".overlay-details li")].map((e) => e.textContent);`,
  remoteResult: `return [...document.querySelectorAll(".remote-panel .overlay-result-line")].map((e) => e.textContent);`,
  buttons: `return Object.fromEntries([...document.querySelectorAll("button")].map((b) => [b.textContent, !b.disabled]));`,
  text: `return document.body.innerText;`,
};

const probe = (name) => driver.run(probes[name]);

// Polls a probe until `ok` accepts what it returns.
async function waitFor(what, name, ok, timeoutMs = 30_000) {
  const seen = await poll(() => probe(name), ok, timeoutMs, 150);
  if (!ok(seen)) throw new Error(`${what}; the page shows ${JSON.stringify(seen)}`);
  return seen;
}

function expect(ok, what, seen) {
  if (!ok) throw new Error(`${what}; got ${JSON.stringify(seen)}`);
}

const hasLine = (line) => (logs) => logs.includes(line);
const hasLineStarting = (start) => (logs) => logs.some((l) => l.startsWith(start));

async function shot(name) {
  const file = join(artifacts, `${String(++shots).padStart(2, "0")}-${name}.png`);
  writeFileSync(file, await driver.screenshot());
}

// One operator step: on failure the page's text and the program's log are kept.
// The program may log a warning or an error in it only where `expectedLog`
// names it (texts the "<level> <message>" line starts with, or patterns).
async function step(name, body, expectedLog = []) {
  current = name;
  log(`step ${name}`);
  await body();
  await programLog.expectClean(name, expectedLog);
  await shot(name);
  log(`ok   ${name}`);
}

async function keepEvidence() {
  try {
    await shot(`failed-${current}`);
    const text = await probe("text");
    const history = await driver.runAsync(
      `window.orlentaBridge.call("GetLogs").then((v) => done(v), (e) => done(String(e)))`, 10_000);
    writeFileSync(join(artifacts, `failed-${current}.txt`),
      `${text}\n\n---- program log ----\n${JSON.stringify(history, null, 1)}\n`);
  } catch (e) {
    log(`could not keep the page's state: ${e.message}`);
  }
}

// ---- the store and the tile endpoint --------------------------------------

function storeTool(...args) {
  return execFileSync(storeProgram, ["--settings", settings, ...args], { maxBuffer: 64 << 20 });
}

function listStore(path) {
  const tiles = new Map();
  // "key<TAB>size" lines, then a summary per map that ends the list.
  for (const line of storeTool("list", path).toString().split("\n")) {
    if (line === "maps:") break;
    const [key, size] = line.split("\t");
    if (size !== undefined && /^\d+$/.test(size)) tiles.set(key, Number(size));
  }
  return tiles;
}

// `orlenta-store serve` of a store on a free port of 127.0.0.1.
function serveStore(path) {
  const child = spawn(storeProgram, ["--settings", settings, "serve", path, "--listen", "127.0.0.1:0"],
    { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`orlenta-store serve ended (${code}): ${out}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const listening = out.match(/listening on (\S+:\d+)/);
      if (listening) resolve({ url: `http://${listening[1]}`, stop: () => child.kill("SIGTERM") });
    });
  });
}

async function fetchTile(key) {
  const response = await fetch(`${local}/${key}`, { signal: AbortSignal.timeout(10_000) });
  return { status: response.status, type: response.headers.get("content-type"),
    body: Buffer.from(await response.arrayBuffer()) };
}

async function expectServed(key, bytes, what) {
  const tile = await fetchTile(key);
  expect(tile.status === 200 && tile.type === "image/webp" && tile.body.equals(bytes),
    `${what}: ${key} is served byte for byte`, { status: tile.status, type: tile.type, size: tile.body.length });
}

function portTaken(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once("error", () => resolve(true));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(false)));
  });
}

function standInRuns() {
  for (const name of execFileSync("ls", ["/proc"]).toString().split("\n")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`).toString().includes(standIn)) return true;
    } catch {
      // gone
    }
  }
  return false;
}

async function waitUntil(what, ok, timeoutMs = 20_000) {
  if (!(await poll(ok, Boolean, timeoutMs))) throw new Error(what);
}

// ---- sessions -------------------------------------------------------------

async function openWindow() {
  await driver.open(program);
  programLog.restart();
  const loaded = await poll(() => driver.run(
    `return !!window.orlentaBridge && document.readyState === "complete" && !!document.querySelector(".status-bar")`),
    Boolean, 60_000);
  if (!loaded) throw new Error("the page did not load");
}

async function closeWindow() {
  const pids = pidsOf(program);
  await driver.close();
  await waitUntil(`closing the window ends the program (${pids})`,
    () => pids.every((pid) => !pidsOf(program).includes(pid)), 30_000);
}

// ---- the flows ------------------------------------------------------------

async function withoutBaseStore() {
  await openWindow();

  await step("start-before-the-map-loads", async () => {
    await waitFor("loading fails for the missing data/maps.dat", "logs",
      hasLineStarting(`log-error 加载瓦片失败：缺少地图数据文件：${join(dist, "data", "maps.dat")}`));
    await driver.clickButton("启动 Tunnel");
    await waitFor("Start puts its failure in the error bar", "errorBar", (t) => t === "瓦片尚未加载完成");
    expect((await probe("status")) === "dot dot-stop | Tunnel 未启动", "the tunnel stays stopped", await probe("status"));
    const stats = await probe("stats");
    expect(stats[0] === "瓦片总数=…, 占用空间=…, 地图数量=…", "the statistics wait for the map", stats);
  }, ["error 加载瓦片失败：缺少地图数据文件："]);

  await step("error-bar-cleared", async () => {
    await driver.click(await driver.find("css selector", ".error-bar"));
    await waitFor("clicking the error bar removes it", "errorBar", (t) => t === null);
  });

  await step("resources-without-base-map", async () => {
    await driver.clickButton("地图资源");
    await waitFor("the missing-file warning shows", "text",
      (t) => t.includes("未找到基础地图数据文件（data/maps.dat）。请确认分发包完整。"));
    const buttons = await probe("buttons");
    expect(!buttons["检查更新"] && !buttons["下载更新"], "remote buttons stay disabled without maps", buttons);
  });

  await closeWindow();
}

async function withBaseStore(work) {
  copyFileSync(demoStore, join(dist, "data", "maps.dat"));
  const base = listStore(demoStore);
  const baseBytes = [...base.values()].reduce((a, b) => a + b, 0);
  const keys = [...base.keys()].sort();
  await openWindow();

  await step("startup", async () => {
    expect((await probe("brand")) === "Orlenta / Varkon Map Tile Server", "the status bar names the program",
      await probe("brand"));
    const logs = await waitFor("the base map loads", "logs",
      hasLine(`log-success 瓦片加载完成，共 ${base.size} 个`));
    expect(logs[0] === "log-info === Orlenta ===", "the log begins with the banner", logs.slice(0, 3));
    expect(logs.indexOf("log-info 正在加载地图数据...") > 0, "the log shows loading", logs);
    await waitFor("cloudflared is found beside the program", "logs",
      hasLine(`log-info 已找到本地 cloudflared：${standIn}`));
    // tiles:loaded replaces the placeholders with the store's figures.
    await waitFor("the tile statistics show the store", "stats",
      (s) => s[0] === `瓦片总数=${base.size}, 占用空间=${formatBytes(baseBytes)}, 地图数量=1`);
    expect((await probe("lists"))[0] === `demo${base.size}`, "one row per map", await probe("lists"));
    expect((await probe("status")) === "dot dot-stop | Tunnel 未启动", "the tunnel is stopped", await probe("status"));
  });

  await step("tunnel-running", async () => {
    if (await portTaken(8080)) throw new Error("localhost:8080 is taken by another program");
    await driver.clickButton("启动 Tunnel");
    await waitFor("Start shows the running tunnel", "status", (s) => s === "dot dot-run | Tunnel 运行中");
    const logs = await waitFor("the stand-in's output reaches the log", "logs",
      (l) => l.includes("log-info cloudflared: stand-in: connected tunnel run --protocol http2") &&
             l.includes("log-warn cloudflared: stand-in: token given"));
    expect(logs.includes("log-success Tunnel 已启动"), "the start is logged", logs.slice(-6));
    const buttons = await probe("buttons");
    expect(!buttons["启动 Tunnel"] && buttons["停止"], "only Stop is offered while running", buttons);
    for (const key of [keys[0], keys[keys.length - 1]]) {
      await expectServed(key, storeTool("get", demoStore, key), "the running tunnel");
    }
    expect((await fetchTile("demo/9/9/9.webp")).status === 404, "a missing tile answers 404");
  }, ["warn cloudflared: stand-in: token given"]);

  await step("tunnel-reconnects", async () => {
    writeFileSync(exitFlag, "");
    await waitFor("the unexpected exit is logged", "logs", hasLineStarting("log-warn Tunnel 意外断开，开始重连："));
    const state = await driver.runAsync(`
      const until = Date.now() + 10000;
      (function poll() {
        window.orlentaBridge.call("Status").then((s) => {
          if (s.connecting || Date.now() > until) done(s); else setTimeout(poll, 100);
        }, (e) => done(String(e)));
      })();`);
    expect(state.connecting === true && state.message === "Tunnel 正在重连...", "the tunnel waits to reconnect", state);
    rmSync(exitFlag);
    await waitFor("the tunnel comes back", "logs", hasLine("log-info Tunnel 重连成功"), 30_000);
    // The new child's output too, so that it is counted in this step.
    await waitFor("the new stand-in's output reaches the log", "logs",
      (l) => l.filter((line) => line === "log-warn cloudflared: stand-in: token given").length === 2);
    await expectServed(keys[1], storeTool("get", demoStore, keys[1]), "after reconnecting");
    await shot("service-tab");
  }, ["warn Tunnel 意外断开，开始重连：", "warn cloudflared: stand-in: token given"]);

  // A package: a new map, a replaced tile, a file that is no tile and one
  // that claims to be WebP but is not.
  const replaced = keys.find((k) => k.startsWith("demo/4/"));
  const replacement = storeTool("get", demoStore, keys[0]);
  const added = storeTool("get", demoStore, keys[1]);
  const zip = join(work, "package.zip");
  writeZip(zip, [
    ["extra/0/0/0.webp", added],
    [replaced, replacement],
    ["readme.txt", "tiles for the e2e run\n"],
    ["demo/4/15/16.webp", "not an image"],
  ]);

  await step("import-package", async () => {
    await driver.clickButton("地图资源");
    await waitFor("the base figures show", "stats",
      (s) => s[0] === `瓦片总数=${base.size}, 占用空间=${formatBytes(baseBytes)}, 地图数量=1` &&
             s[1] === "覆盖瓦片=—, 占用空间=—, 涉及地图=—");
    expect(!(await probe("buttons"))["清空覆盖层"], "nothing to clear yet", await probe("buttons"));
    await driver.clickButton("导入地图包");
    await chooseFile(zip);
    const lines = await waitFor("the import result shows", "overlayResult", (l) => l.length > 0, 60_000);
    expect(lines[0] === "导入成功 2 张，跳过 1 条，失败 1 条" && lines[1] === "涉及地图：demo、extra",
      "the result lines", lines);
    const details = await probe("overlayDetails");
    expect(details.some((d) => d.includes("readme.txt")) && details.some((d) => d.includes("demo/4/15/16.webp")),
      "the details name the refused entries", details);
    const overlayBytes = replacement.length + added.length;
    await waitFor("the overlay figures change", "stats",
      (s) => s[1] === `覆盖瓦片=2, 占用空间=${formatBytes(overlayBytes)}, 涉及地图=2`);
    expect((await probe("lists")).includes("demo1, extra1"), "the overlay lists its maps", await probe("lists"));
    await waitFor("the data folder is shown", "text", (t) => t.includes(`数据目录：${join(dist, "data")}`));
    const history = await driver.runAsync(
      `window.orlentaBridge.call("GetLogs").then((v) => done(v.map((e) => e.level + " " + e.message)))`);
    expect(history.includes("success 地图包导入完成：成功 2 张，跳过 1 条，失败 1 条"), "the import is logged",
      history.slice(-3));
    await expectServed(replaced, replacement, "the imported tile");
    await expectServed("extra/0/0/0.webp", added, "the new map");
  });

  // The remote server has every base tile, three of them changed (another
  // tile's bytes of a different size).
  const remoteDir = join(work, "remote");
  const remote = new Map();
  for (const key of keys) remote.set(key, storeTool("get", demoStore, key));
  const changed = keys.filter((k) => k.startsWith("demo/3/")).slice(0, 3);
  for (const key of changed) {
    const donor = keys.find((k) => base.get(k) !== base.get(key) && k !== replaced);
    remote.set(key, remote.get(donor));
  }
  for (const [key, bytes] of remote) {
    mkdirSync(dirname(join(remoteDir, key)), { recursive: true });
    writeFileSync(join(remoteDir, key), bytes);
  }
  // Without recorded tags the check compares sizes, the overlay's first.
  const localSize = (key) => (key === replaced ? replacement.length : base.get(key));
  const differing = keys.filter((k) => localSize(k) !== remote.get(k).length);
  const server = await startTileServer(remoteDir);

  await step("remote-check", async () => {
    await driver.type(await driver.find("css selector", ".remote-input"), server.url);
    await waitFor("the map list offers the base map", "text", (t) => t.includes(`demo：${base.size} 张瓦片`));
    await driver.clickButton("检查更新");
    const lines = await waitFor("the check result shows", "remoteResult", (l) => l.length > 0, 60_000);
    const bytes = differing.reduce((sum, k) => sum + remote.get(k).length, 0);
    expect(lines[0] === `demo —— 可更新 ${differing.length} 张，未变化 ${keys.length - differing.length} 张` &&
           lines[1] === `预计下载：${formatBytes(bytes)}` &&
           lines[2] === "首次检查 —— 已按文件大小比对，后续将使用 ETag 精确比对。",
      "the first check compares sizes", lines);
    await shot("resources-tab");
  });

  await step("remote-download", async () => {
    await driver.clickButton("下载更新");
    const lines = await waitFor("the follow-up check shows nothing left", "remoteResult",
      (l) => l.includes("远端与本地一致，无需下载。"), 90_000);
    expect(lines[0] === `demo —— 可更新 0 张，未变化 ${keys.length} 张`, "every tile matches the remote", lines);
    const history = await driver.runAsync(
      `window.orlentaBridge.call("GetLogs").then((v) => done(v.map((e) => e.level + " " + e.message)))`);
    expect(history.includes(`success 远端更新完成：下载 ${differing.length} 张，失败 0 张`),
      "the download is logged", history.slice(-4));
    const overlayKeys = new Set([replaced, "extra/0/0/0.webp", ...differing]);
    await waitFor("the overlay figures count the downloads", "stats",
      (s) => s[1].startsWith(`覆盖瓦片=${overlayKeys.size}, `));
    for (const key of changed) await expectServed(key, remote.get(key), "the downloaded tile");
  });
  await server.close();

  // Another Orlenta as the remote: `orlenta-store serve` of a master store
  // holding what this one serves now, two tiles changed. A recording proxy
  // in front shows every request the window sends and what it got back.
  const master = new Map();
  for (const key of keys) master.set(key, (await fetchTile(key)).body);
  const masterChanged = keys.filter((k) => !changed.includes(k) && k !== replaced).slice(-2);
  for (const key of masterChanged) {
    const donor = keys.find((k) => master.get(k).length !== master.get(key).length);
    master.set(key, master.get(donor));
  }
  const masterDir = join(work, "master");
  for (const [key, bytes] of master) {
    mkdirSync(dirname(join(masterDir, key)), { recursive: true });
    writeFileSync(join(masterDir, key), bytes);
  }
  storeTool("pack", masterDir, "-o", join(work, "master.dat"));
  const origin = await serveStore(join(work, "master.dat"));
  const proxy = await startRecordingProxy(origin.url);
  const heads = (records) => ({
    count: records.length,
    notHead: records.filter((r) => r.method !== "HEAD").length,
    conditional: records.filter((r) => r.ifNoneMatch !== null).length,
    statuses: [...new Set(records.map((r) => r.status))],
  });

  await step("orlenta-remote-check", async () => {
    await driver.type(await driver.find("css selector", ".remote-input"), proxy.url);
    await driver.clickButton("检查更新");
    const lines = await waitFor("the check against the other Orlenta shows", "remoteResult",
      (l) => l.length > 0 && proxy.requests.length >= keys.length, 60_000);
    const bytes = masterChanged.reduce((sum, k) => sum + master.get(k).length, 0);
    expect(lines[0] === `demo —— 可更新 ${masterChanged.length} 张，未变化 ${keys.length - masterChanged.length} 张` &&
           lines[1] === `预计下载：${formatBytes(bytes)}` &&
           lines[2] === "首次检查 —— 已按文件大小比对，后续将使用 ETag 精确比对。",
      "a new remote is first compared by size", lines);
    const seen = heads(proxy.requests);
    expect(seen.count === keys.length && seen.notHead === 0 && seen.conditional === 0 &&
           seen.statuses.length === 1 && seen.statuses[0] === 200,
      "one unconditional HEAD per tile, each answered 200", seen);
  });

  await step("orlenta-remote-download", async () => {
    proxy.requests.length = 0;
    await driver.clickButton("下载更新");
    const lines = await waitFor("the follow-up check shows nothing left", "remoteResult",
      (l) => l.includes("远端与本地一致，无需下载。"), 90_000);
    expect(lines[0] === `demo —— 可更新 0 张，未变化 ${keys.length} 张` && !lines.some((l) => l.startsWith("首次检查")),
      "every tile matches the other Orlenta, compared by ETag", lines);
    const gets = proxy.requests.filter((r) => r.method === "GET");
    // The downloads run side by side, so they arrive in any order.
    const fetched = gets.map((r) => `${r.path} ${r.status}`).sort();
    expect(JSON.stringify(fetched) === JSON.stringify(masterChanged.map((k) => `/${k} 200`)),
      "only the changed tiles are downloaded", fetched);
    const lastGet = proxy.requests.lastIndexOf(gets[gets.length - 1]);
    const followUp = heads(proxy.requests.slice(lastGet + 1));
    expect(followUp.count === keys.length && followUp.notHead === 0 && followUp.conditional === keys.length &&
           followUp.statuses.length === 1 && followUp.statuses[0] === 304,
      "the follow-up check is one conditional HEAD per tile, each answered 304", followUp);
    for (const key of masterChanged) await expectServed(key, master.get(key), "the tile from the other Orlenta");
  });
  await proxy.close();
  origin.stop();

  await step("clear-overlay", async () => {
    await driver.clickButton("清空覆盖层");
    const question = await driver.alertText();
    expect(question === "确定要清空覆盖层吗？导入的地图更新将被移除，恢复为内置数据。", "the confirmation", question);
    await driver.acceptAlert();
    await waitFor("the imported figures are gone", "stats", (s) => s[1] === "覆盖瓦片=—, 占用空间=—, 涉及地图=—");
    expect((await probe("overlayResult")).length === 0, "the import result is cleared", await probe("overlayResult"));
    await expectServed(replaced, storeTool("get", demoStore, replaced), "the base tile again");
    expect((await fetchTile("extra/0/0/0.webp")).status === 404, "the imported map is gone");
  });

  await step("tunnel-stopped", async () => {
    await driver.clickButton("服务");
    await driver.clickButton("停止");
    await waitFor("Stop shows the stopped tunnel", "status", (s) => s === "dot dot-stop | Tunnel 未启动");
    const logs = await waitFor("the stop is logged", "logs", hasLine("log-info Tunnel 已停止"));
    expect(logs.includes("log-info 已清空地图资源覆盖层"), "the clear was logged", logs.slice(-6));
    await waitUntil("the stand-in ends", () => !standInRuns());
    const refused = await fetchTile(keys[0]).then(() => false, () => true);
    expect(refused, "localhost:8080 no longer answers");
  });

  await closeWindow();
}

// Closing the window ends long work promptly: the program is gone within
// 5 s, and what the work left is whole (nothing of a download; only whole
// batches of an import).
async function closeWindowWithin(what) {
  const pids = pidsOf(program);
  const closed = Date.now();
  await driver.close();
  await waitUntil(`closing the window during ${what} ends the program`,
    () => pids.every((pid) => !pidsOf(program).includes(pid)), 30_000);
  const took = Date.now() - closed;
  log(`closing the window during ${what} ended the program in ${took} ms`);
  expect(took <= 5000, `closing the window during ${what} ends the program within 5 s`, `${took} ms`);
}

async function closingDuringLongWork(work) {
  const overlay = join(dist, "data", "tiles.dat");
  expect(!existsSync(overlay), "the overlay was cleared before", overlay);

  // Every tile of the earlier remote server changed, on a server that sends
  // each body a byte at a time: the download is still running when the
  // window closes.
  const remoteDir = join(work, "slow-remote");
  cpSync(join(work, "remote"), remoteDir, { recursive: true });
  for (const file of readdirSync(remoteDir, { recursive: true })) {
    if (file.endsWith(".webp")) appendFileSync(join(remoteDir, file), "changed");
  }
  const slow = await startTileServer(remoteDir, { dripMs: 200 });
  await openWindow();
  await step("download-running", async () => {
    await driver.clickButton("地图资源");
    await driver.type(await driver.find("css selector", ".remote-input"), slow.url);
    await waitFor("the map list offers the base map", "text", (t) => t.includes("demo："));
    await driver.clickButton("检查更新");
    await waitFor("the check finds every tile changed", "remoteResult",
      (l) => l.length > 0 && l[0].startsWith("demo —— 可更新 ") && !l[0].startsWith("demo —— 可更新 0 "), 60_000);
    await driver.clickButton("下载更新");
    await waitUntil("the download begins", () => slow.gets() > 0);
  });
  await closeWindowWithin("a remote download");
  await slow.close();
  expect(!existsSync(overlay), "an abandoned download writes nothing into the overlay", overlay);

  // A package far larger than what is usually imported before the window
  // closes (as many entries as the zip writer takes). A machine fast enough
  // to finish it first keeps it whole, which the check below allows.
  const tiles = 65_000;
  const tile = storeTool("get", demoStore, listStore(demoStore).keys().next().value);
  const zip = join(work, "large-package.zip");
  writeZip(zip, Array.from({ length: tiles }, (_, i) => [`large/${i % 16}/${i >> 4}/${i}.webp`, tile]));
  await openWindow();
  await step("import-ready", async () => {
    await driver.clickButton("地图资源");
  });
  // The window closes as soon as the program has written its first batch,
  // told by its own files rather than by the page, whose progress events
  // may lag far behind an import this fast; nothing else (no screenshot, no
  // look at the log) comes in between.
  current = "import-running";
  log(`step ${current}`);
  await driver.clickButton("导入地图包");
  await chooseFile(zip);
  const written = () => existsSync(overlay) ||
    readdirSync(dirname(overlay)).some((name) => name.startsWith("tiles.dat.tmp-"));
  if (!(await poll(written, Boolean, 60_000, 5))) throw new Error("the import writes its first batch");
  await closeWindowWithin("an import");
  if (existsSync(overlay)) {
    const kept = listStore(overlay).size;
    log(`the import kept ${kept} tiles`);
    expect(kept === tiles || (kept % 512 === 0 && kept < tiles),
      "a closed import keeps whole batches of 512, or the whole package if it had ended", kept);
  }
}

async function main() {
  const deadline = setTimeout(() => {
    log(`FAIL the run took longer than 300 s (at ${current})`);
    process.exit(1);
  }, 300_000);
  const work = join(artifacts, "work");
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const output = createWriteStream(join(artifacts, "program.log"));
  driver = await Driver.start(output, { ...process.env, ORLENTA_AUTOMATION: "1" });
  programLog = new LogWatch(driver);
  let status = 0;
  try {
    await withoutBaseStore();
    await withBaseStore(work);
    await closingDuringLongWork(work);
    log("passed");
  } catch (e) {
    status = 1;
    log(`FAIL ${current}: ${e.message}`);
    await keepEvidence();
    log(`see ${artifacts}`);
  } finally {
    await driver.stop();
    await new Promise((r) => output.end(r));
    clearTimeout(deadline);
  }
  process.exit(status);
}

main().catch((e) => {
  log(`FAIL ${e.stack || e}`);
  process.exit(1);
});
