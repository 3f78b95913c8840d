// A web map as the tiles' users run it: MapLibre GL JS on a page of another
// origin, in Chromium, reads a map's TileJSON through stock Varnish in front
// of `orlenta-store serve` and draws the tiles it lists; after an import
// into the overlay (and the server's restart with it) a reload of the page
// draws the changed tile, though the old one sits in the cache for a year.
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { copyFile, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { launchChromium } from "./chromium.mjs";
import { serveFolder } from "./static-server.mjs";

const top = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const storeTool = join(top, "build/release/orlenta-store");
const maplibre = join(top, "frontend/node_modules/maplibre-gl/dist");

// The four tiles of zoom 1, each one colour; the import paints one anew.
const colours = {
  "1/0/0": [220, 30, 30],
  "1/1/0": [30, 160, 40],
  "1/0/1": [30, 60, 220],
  "1/1/1": [230, 200, 20],
};
const imported = { at: "1/1/0", colour: [150, 40, 170] };

let failures = 0;
function check(what, ok, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${ok || !detail ? "" : `: ${detail}`}`);
  if (!ok) failures += 1;
}

async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

async function until(what, test, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await test().catch(() => false)) return;
    await new Promise((done) => setTimeout(done, 100));
  }
  throw new Error(`${what}: not within ${timeoutMs} ms`);
}

const children = [];
function start(command, args, env = {}) {
  const child = spawn(command, args, {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  children.push(child);
  return { child, output: () => output };
}
async function stop({ child }) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await once(child, "exit");
}

function writeTile(folder, key, [r, g, b]) {
  const file = join(folder, `${key}.webp`);
  execFileSync("mkdir", ["-p", dirname(file)]);
  execFileSync("convert", [
    "-size",
    "256x256",
    `xc:rgb(${r},${g},${b})`,
    "-define",
    "webp:lossless=true",
    file,
  ]);
}

const work = await mkdtemp(join(tmpdir(), "orlenta-maplibre-"));
execFileSync("chmod", ["755", work]); // varnishd's worker runs as an unprivileged user
const env = {
  ORLENTA_DATA_KEY: "page-data-key-0123456789abcdef01",
  ORLENTA_DATA_IV: "000102030405060708090a0b0c0d0e0f",
};
const settings = ["--settings", join(work, "no-deploy.yaml")];
let browser;
try {
  for (const [key, colour] of Object.entries(colours))
    writeTile(join(work, "tiles/demo"), key, colour);
  writeTile(join(work, "package/demo"), imported.at, imported.colour);
  execFileSync(
    storeTool,
    [...settings, "pack", join(work, "tiles"), "-o", join(work, "maps.dat")],
    {
      env,
      stdio: "ignore",
    },
  );

  const originPort = await freePort();
  const edgePort = await freePort();
  const edge = `http://127.0.0.1:${edgePort}`;
  const serveArgs = (...more) => [
    ...settings,
    "serve",
    join(work, "maps.dat"),
    "--listen",
    `127.0.0.1:${originPort}`,
    "--public-url",
    edge,
    ...more,
  ];
  const versioned = async () =>
    (await (await fetch(`http://127.0.0.1:${originPort}/demo.json`)).text()).includes("?v=");
  let origin = start(storeTool, serveArgs(), env);
  await until("the tile server's map version", versioned);
  const varnish = start("varnishd", [
    "-F",
    "-n",
    join(work, "varnish"),
    "-a",
    `127.0.0.1:${edgePort}`,
    "-b",
    `127.0.0.1:${originPort}`,
    "-s",
    "malloc,64m",
  ]);
  await until("Varnish", async () => (await fetch(`${edge}/demo.json`)).ok);

  // The page lives on an origin of its own, as a web map on another site.
  const site = join(work, "site");
  await mkdir(site);
  for (const file of [
    "maplibre-gl.mjs",
    "maplibre-gl-shared.mjs",
    "maplibre-gl-worker.mjs",
    "maplibre-gl.css",
  ]) {
    await copyFile(join(maplibre, file), join(site, file));
  }
  await writeFile(
    join(site, "index.html"),
    `<!doctype html><meta charset="utf-8"><link rel="stylesheet" href="maplibre-gl.css">
<style>body { margin: 0 } #map { width: 512px; height: 512px }</style><div id="map"></div>
<script type="module">
import * as maplibregl from "./maplibre-gl.mjs";
const map = new maplibregl.Map({
  container: "map",
  style: {
    version: 8,
    sources: { tiles: { type: "raster", url: ${JSON.stringify(`${edge}/demo.json`)}, tileSize: 256 } },
    layers: [{ id: "tiles", type: "raster", source: "tiles", paint: { "raster-fade-duration": 0 } }],
  },
  center: [0, 0],
  zoom: 0,
  renderWorldCopies: false,
  attributionControl: false,
  fadeDuration: 0,
  canvasContextAttributes: { preserveDrawingBuffer: true },
});
window.drawn = new Promise((done) => map.on("idle", () => map.areTilesLoaded() && done()));
window.colourAt = (x, y) => {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 512;
  const context = canvas.getContext("2d");
  context.drawImage(map.getCanvas(), 0, 0, 512, 512);
  return Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3));
};
</script>`,
  );
  const page_server = await serveFolder(site);

  browser = await launchChromium();
  const page = await browser.newPage({
    viewport: { width: 512, height: 512 },
    deviceScaleFactor: 1,
  });
  page.on("pageerror", (error) => check("the page runs without errors", false, error.message));
  const answers = [];
  page.on("response", (response) => {
    if (response.url().includes(".webp")) answers.push(response);
  });
  const quadrants = {
    "1/0/0": [128, 128],
    "1/1/0": [384, 128],
    "1/0/1": [128, 384],
    "1/1/1": [384, 384],
  };
  const near = (a, b) => a.every((value, i) => Math.abs(value - b[i]) <= 6);
  const drawnColours = async () => {
    await page.waitForFunction(() => window.drawn !== undefined);
    await page.evaluate(() => window.drawn);
    const seen = {};
    for (const [key, [x, y]] of Object.entries(quadrants)) {
      seen[key] = await page.evaluate(([x, y]) => window.colourAt(x, y), [x, y]);
    }
    return seen;
  };

  await page.goto(page_server.url);
  const before = await drawnColours();
  for (const [key, colour] of Object.entries(colours)) {
    check(
      `draws tile ${key} from the TileJSON`,
      near(before[key], colour),
      `${before[key]} for ${colour}`,
    );
  }
  const asked = new Set(answers.map((answer) => new URL(answer.url()).pathname));
  check("asks for the four tiles", asked.size === 4, [...asked].join(" "));
  const heads = await Promise.all(answers.map((answer) => answer.allHeaders()));
  const all = (test) => answers.every((answer, i) => test(answer.url(), heads[i]));
  check(
    "at the addresses the TileJSON lists, with the map's version",
    all((url) => url.startsWith(`${edge}/demo/1/`) && /\.webp\?v=[0-9a-f]{12}$/.test(url)),
  );
  check(
    "through Varnish",
    all((_, head) => (head.via ?? "").includes("varnish")),
  );
  check(
    "each to be kept for good",
    all((_, head) => head["cache-control"] === "public, max-age=31536000, immutable"),
  );

  // The import: into the overlay, with the store tool, then the server
  // restarted with it (it reads its stores once).
  execFileSync(
    storeTool,
    [...settings, "import", join(work, "overlay.dat"), join(work, "package")],
    {
      env,
      stdio: "ignore",
    },
  );
  await stop(origin);
  origin = start(storeTool, serveArgs("--overlay", join(work, "overlay.dat")), env);
  await until("the tile server's new map version", versioned);

  answers.length = 0;
  await page.reload();
  const after = await drawnColours();
  for (const key of Object.keys(colours)) {
    const want = key === imported.at ? imported.colour : colours[key];
    check(
      `after the import and a reload, draws tile ${key}`,
      near(after[key], want),
      `${after[key]} for ${want}`,
    );
  }
  await stop(varnish);
  await stop(origin);
  await page_server.close();
} catch (error) {
  check("the page drives to its end", false, error.stack);
} finally {
  await browser?.close();
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  }
  await rm(work, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
