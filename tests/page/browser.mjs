// Drives the built page in real Chromium with a stand-in bridge: both tabs,
// the following log, and screenshots kept as artefacts.
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";
import { serveFolder } from "./static-server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, "../..");
const frontend = join(top, "frontend");
const artifacts = process.env.ORLENTA_ARTIFACTS ?? join(top, "artifacts", "page");
const standIn = await readFile(join(here, "stand-in-bridge.js"), "utf8");
const probes = await readFile(join(here, "layout-probes.js"), "utf8");
// The demo map's tiles as the demo store holds them: zoom 0-4, each labelled z/x/y.
function demoTile(map, z, x, y) {
  if (map !== "demo" || z > 4 || x >= 2 ** z || y >= 2 ** z) return null;
  const body =
    '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256">' +
    '<rect width="256" height="256" fill="#dfe8d8" stroke="#8fa3b0" stroke-width="2"/>' +
    `<text x="128" y="140" font-size="34" text-anchor="middle" fill="#23415a">${z}/${x}/${y}</text></svg>`;
  return { type: "image/svg+xml", body };
}
const server = await serveFolder(join(frontend, "dist"), demoTile);
const browser = await launchChromium();
await mkdir(artifacts, { recursive: true });

let failed = false;
async function step(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (error) {
    failed = true;
    console.log(`FAIL ${name}\n${error?.stack ?? error}`);
  }
}

async function openPage(width, options = {}) {
  const context = await browser.newContext({ viewport: { width, height: 720 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("console", (message) => {
    // A missing tile is a 404 by design; the map draws a placeholder for it.
    const missingTile = /\/tiles\/.*\.webp/.test(message.location()?.url ?? "");
    if (message.type() === "error" && !missingTile) problems.push(message.text());
  });
  await page.addInitScript((o) => {
    window.standInOptions = o;
  }, options);
  await page.addInitScript(standIn);
  await page.addInitScript(probes);
  await page.goto(server.url);
  await page.locator(".log-line").first().waitFor();
  return { page, context, problems };
}

const distanceToBottom = (page) =>
  page.locator(".log-box").evaluate((box) => box.scrollHeight - box.scrollTop - box.clientHeight);

async function emitLogs(page, count) {
  await page.evaluate((n) => {
    for (let i = 0; i < n; i += 1) window.standIn.emit("log:new", window.standIn.entry());
  }, count);
}

try {
  const { page, context, problems } = await openPage(1000);

  await step("initial load shows status, statistics and the history", async () => {
    assert.equal(await page.title(), "Orlenta");
    assert.equal(await page.locator(".status-text").textContent(), "未启动");
    assert.equal(await page.locator(".tile-stat-value").first().textContent(), "12840");
    assert.equal(await page.locator(".log-line").count(), 40);
    assert.equal(await page.locator(".addr-value").nth(2).textContent(), "http://localhost:8080");
  });

  await step("start turns the dot green and swaps the enabled buttons", async () => {
    await page.getByRole("button", { name: "启动 Tunnel" }).click();
    await page.locator(".dot.dot-run").waitFor();
    assert.equal(await page.getByRole("button", { name: "启动 Tunnel" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "停止" }).isEnabled(), true);
    assert.equal(await page.locator(".addr-value").nth(1).textContent(), "https://tiles.example.net");
  });

  await step("the log follows new entries", async () => {
    await emitLogs(page, 60);
    await page.waitForFunction(() => document.querySelectorAll(".log-line").length === 100);
    await page.waitForFunction(() => {
      const box = document.querySelector(".log-box");
      return box.scrollHeight - box.scrollTop - box.clientHeight < 24;
    });
    assert.equal(await page.locator(".log-jump").count(), 0);
  });

  await step("scrolling up stops following until 回到底部 is clicked", async () => {
    await page.locator(".log-box").hover();
    await page.mouse.wheel(0, -800);
    await page.getByRole("button", { name: "回到底部" }).waitFor();
    const before = await page.locator(".log-box").evaluate((box) => box.scrollTop);
    await emitLogs(page, 20);
    await page.waitForFunction(() => document.querySelectorAll(".log-line").length === 120);
    assert.equal(await page.locator(".log-box").evaluate((box) => box.scrollTop), before);
    assert.ok((await distanceToBottom(page)) >= 24);

    await page.getByRole("button", { name: "回到底部" }).click();
    await page.waitForFunction(() => !document.querySelector(".log-jump"));
    assert.ok((await distanceToBottom(page)) < 24);
  });

  await step("a failed call shows the error bar; a click removes it", async () => {
    await page.evaluate(() => {
      window.standIn.fail.Stop = "停止隧道失败：进程无响应";
    });
    await page.getByRole("button", { name: "停止" }).click();
    await page.locator(".error-bar").waitFor();
    assert.equal(await page.locator(".error-bar").textContent(), "停止隧道失败：进程无响应");
  });

  await step("download progress shows the download bar", async () => {
    await page.evaluate(() =>
      window.standIn.emit("download:progress", {
        source: "https://github.com/cloudflare/cloudflared/releases/download/2026.3.0/cloudflared-linux-amd64",
        percent: 42.6,
        current: 16_000_000,
        total: 37_558_000,
        speed: 1.5 * 1024 * 1024,
        finished: false,
      }),
    );
    assert.equal(await page.locator(".download-meta").textContent(), "43% · 1.50 MB/s");
    // The bar takes room from the log box; a following log still shows its last line.
    await page.waitForFunction(() => {
      const box = document.querySelector(".log-box");
      return box.scrollHeight - box.scrollTop - box.clientHeight < 1;
    });
  });

  await page.screenshot({ path: join(artifacts, "service-1000.png") });

  await step("the error bar goes away when clicked", async () => {
    await page.locator(".error-bar").click();
    assert.equal(await page.locator(".error-bar").count(), 0);
  });

  await step("map resources tab: statistics, import and remote check", async () => {
    await page.getByRole("tab", { name: "地图资源" }).click();
    await page.locator(".overlay-panel").waitFor();
    assert.equal(await page.evaluate(() => window.standIn.listenerCount("log:new")), 1);
    assert.equal(await page.locator(".log-box").count(), 0);
    await page.locator(".remote-select option").first().waitFor({ state: "attached" });
    assert.equal(await page.locator(".remote-input").inputValue(), "https://tiles.example.net/maps");
    assert.equal(await page.locator(".remote-select").inputValue(), "dark-matter");

    await page.getByRole("button", { name: "导入地图包" }).click();
    await page.locator(".overlay-panel .overlay-result").waitFor();
    assert.match(await page.locator(".overlay-panel .overlay-result-line").first().textContent(), /^导入成功 10 张，跳过 1 条，失败 2 条$/);

    await page.locator(".remote-select").selectOption("osm-bright");
    await page.getByRole("button", { name: "检查更新" }).click();
    await page.locator(".remote-panel .overlay-result").waitFor();
    assert.equal(await page.getByRole("button", { name: "下载更新" }).isEnabled(), true);
    await page.evaluate(() => window.standIn.emit("remote:progress", { done: 812, total: 4096 }));
    await page.locator(".remote-panel .overlay-progress").waitFor();
  });

  await page.screenshot({ path: join(artifacts, "resources-1000.png") });

  await step("leaving the resources tab drops its listeners", async () => {
    await page.getByRole("tab", { name: "服务" }).click();
    await page.locator(".log-box").waitFor();
    assert.equal(await page.evaluate(() => window.standIn.listenerCount("remote:progress")), 0);
    assert.equal(await page.evaluate(() => window.standIn.listenerCount("import:progress")), 0);
    assert.ok((await distanceToBottom(page)) < 24);
  });

  await step("map preview tab: the demo map's tiles at their size, missing ones quiet", async () => {
    await page.getByRole("tab", { name: "地图预览" }).click();
    await page.locator(".preview-map .leaflet-tile-loaded").first().waitFor();
    assert.equal(await page.locator(".preview-panel select").inputValue(), "demo");
    assert.deepEqual(await page.locator(".preview-panel option").allTextContents(), [
      "demo（341 张，覆盖 3 张）",
      "patch（0 张，覆盖 1 张）",
    ]);
    // Zoom 1 of the summary: the four tiles of the world, each drawn whole.
    await page.waitForFunction(() => document.querySelectorAll(".preview-tiles img.leaflet-tile-loaded").length === 4);
    const sizes = await page
      .locator(".preview-tiles img.leaflet-tile-loaded")
      .evaluateAll((images) => images.map((img) => [img.naturalWidth, img.naturalHeight, img.complete]));
    for (const size of sizes) assert.deepEqual(size, [256, 256, true]);
    assert.ok((await page.locator(".preview-map .leaflet-control-attribution").textContent()).includes("Orlenta · demo"));

    // The overlay-only map has no base tiles: placeholders, never broken images.
    await page.locator(".preview-panel select").selectOption("patch");
    await page.waitForFunction(() => {
      const images = [...document.querySelectorAll(".preview-tiles img")];
      return images.length > 0 && images.every((img) => img.complete);
    });
    const broken = await page
      .locator(".preview-tiles img")
      .evaluateAll((images) => images.filter((img) => img.naturalWidth === 0).length);
    assert.equal(broken, 0);
    assert.ok((await page.locator(".preview-tiles img").first().getAttribute("src")).startsWith("data:image/svg+xml"));
    await page.locator(".preview-panel select").selectOption("demo");
    await page.locator(".preview-map[data-map='demo'] .leaflet-tile-loaded").first().waitFor();
  });

  await step("the switches outline the overlay's tiles and label every tile", async () => {
    await page.getByRole("checkbox", { name: "覆盖层" }).check();
    await page.waitForFunction(() => document.querySelectorAll(".tile-overlay").length === 2);
    await page.getByRole("checkbox", { name: "瓦片坐标" }).check();
    await page.waitForFunction(() => document.querySelectorAll(".tile-label").length === 4);
    assert.deepEqual((await page.locator(".tile-label").allTextContents()).sort(), ["1/0/0", "1/0/1", "1/1/0", "1/1/1"]);
    // Each label and outline sits on its own tile.
    const [label, outline, tile] = await Promise.all([
      page.locator(".tile-label", { hasText: /^1\/1\/1$/ }).boundingBox(),
      page.locator(".tile-overlay").last().boundingBox(),
      page.locator(".preview-tiles img[src*='/1/1/1.webp']").boundingBox(),
    ]);
    assert.deepEqual([label.x, label.y, label.width], [tile.x, tile.y, tile.width]);
    assert.deepEqual([outline.x, outline.y], [tile.x, tile.y]);
  });

  await step("the traffic chart follows the samples", async () => {
    const drawn = () => page.locator(".traffic-chart canvas").evaluate((canvas) => canvas.toDataURL());
    await page.evaluate(() => window.standIn.tick(40));
    await page.waitForFunction(() => document.querySelector(".traffic-chart")?.dataset.points === "1");
    const before = await drawn();
    for (const requests of [120, 80, 200]) await page.evaluate((n) => window.standIn.tick(n), requests);
    await page.waitForFunction(() => document.querySelector(".traffic-chart")?.dataset.points === "4");
    assert.notEqual(await drawn(), before);
    assert.equal(await page.locator(".traffic-rate").textContent(), "200 请求/秒");
    assert.deepEqual(await page.locator(".traffic-panel .tile-stat-value").allTextContents(), [
      "440",
      "3.4 MB",
      "25.0%",
      "10.0%",
    ]);
    assert.deepEqual(await page.evaluate(() => window.layoutProbes.statTiles()), []);
  });

  await page.screenshot({ path: join(artifacts, "preview-1000.png") });

  await step("leaving the preview stops listening to traffic", async () => {
    await page.getByRole("tab", { name: "服务" }).click();
    await page.locator(".log-box").waitFor();
    assert.equal(await page.evaluate(() => window.standIn.listenerCount("traffic:sample")), 0);
  });

  await step("no script errors", async () => {
    assert.deepEqual(problems, []);
  });
  await context.close();

  const narrow = await openPage(860);
  await step("at 860 px the resources tab stacks its panels", async () => {
    await narrow.page.screenshot({ path: join(artifacts, "service-860.png") });
    await narrow.page.getByRole("tab", { name: "地图资源" }).click();
    await narrow.page.locator(".remote-select option").first().waitFor({ state: "attached" });
    const [overlayBox, remoteBox] = await Promise.all([
      narrow.page.locator(".overlay-panel").boundingBox(),
      narrow.page.locator(".remote-panel").boundingBox(),
    ]);
    assert.equal(overlayBox.x, remoteBox.x);
    assert.ok(remoteBox.y > overlayBox.y + overlayBox.height - 1);
    assert.deepEqual(await narrow.page.evaluate(() => window.layoutProbes.remoteForm()), []);
    await narrow.page.screenshot({ path: join(artifacts, "resources-860.png") });
    await narrow.page.locator(".tab-body").evaluate((body) => body.scrollTo(0, body.scrollHeight));
    await narrow.page.screenshot({ path: join(artifacts, "resources-860-lower.png") });
    assert.deepEqual(narrow.problems, []);
  });
  await narrow.context.close();

  // The largest figures a store can report, and a small one.
  const figures = [
    ["a million tiles in 20 GiB", 1_000_000, 20 * 1024 ** 3, 5],
    ["the most a store holds", 999_999_999, 2 ** 32 - 1, 1234],
    ["a few tiles", 3, 512, 1],
  ];
  for (const [name, total, size, mapCount] of figures) {
    const maps = Object.fromEntries(Array.from({ length: mapCount }, (_, i) => [`map-${i}`, 1]));
    const big = await openPage(1000, {
      tiles: { total, size, maps, loaded: true },
      overlay: { enabled: true, total, size, maps, dataDir: "/data" },
    });
    await step(`statistic tiles stay legible inside their panels: ${name}`, async () => {
      assert.deepEqual(await big.page.evaluate(() => window.layoutProbes.statTiles()), []);
      await big.page.screenshot({ path: join(artifacts, `stats-${total}.png`) });
      await big.page.getByRole("tab", { name: "地图资源" }).click();
      await big.page.locator(".overlay-panel").waitFor();
      await big.page.waitForFunction(() => document.querySelectorAll(".tile-stat").length === 6);
      assert.deepEqual(await big.page.evaluate(() => window.layoutProbes.statTiles()), []);
      assert.deepEqual(await big.page.evaluate(() => window.layoutProbes.remoteForm()), []);
    });
    await big.context.close();
  }

  const long = await openPage(1000);
  await step("scrolling back through 10,000 entries of mixed lengths never jumps", async () => {
    await long.page.evaluate(() => window.layoutProbes.fillLog(10_000));
    const scrolled = await long.page.evaluate(() =>
      window.layoutProbes.scrollBack({ step: 300, chunks: 3 }),
    );
    assert.deepEqual(scrolled, []);
    assert.deepEqual(await long.page.evaluate(() => window.layoutProbes.chunkFills()), []);
    assert.deepEqual(long.problems, []);
  });
  await long.context.close();
} finally {
  await browser.close();
  await server.close();
}

console.log(failed ? "page browser test: FAILED" : `page browser test: passed (screenshots in ${artifacts})`);
process.exit(failed ? 1 : 0);
