// Rough figures for the live log with a long history, in real Chromium with the
// stand-in bridge: first render, cost of one log:new, and scrolling frame times.
// Run after `npm run build`: node bench/long-log.mjs [entries]
import { readFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../../tests/page/chromium.mjs";
import { serveFolder } from "../../tests/page/static-server.mjs";

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const standIn = await readFile(join(frontend, "../tests/page/stand-in-bridge.js"), "utf8");
const entries = Number(process.argv[2] ?? 10_000);

const server = await serveFolder(join(frontend, "dist"));
const browser = await launchChromium();

async function measure(historySize, label, extraCss) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 720 } });
  await page.addInitScript((size) => {
    window.standInOptions = { historySize: size };
  }, historySize);
  await page.addInitScript(standIn);
  const started = Date.now();
  await page.goto(server.url);
  await page.waitForFunction(
    (n) => document.querySelectorAll(".log-line").length === n,
    historySize,
    { timeout: 120_000 },
  );
  const firstRender = Date.now() - started;
  if (extraCss) await page.addStyleTag({ content: extraCss });

  const append = await page.evaluate(async () => {
    const box = document.querySelector(".log-box");
    const nextTask = () => new Promise((r) => setTimeout(r, 0));
    const times = [];
    for (let i = 0; i < 300; i += 1) {
      const t0 = performance.now();
      window.standIn.emit("log:new", window.standIn.entry());
      await nextTask();
      void box.scrollHeight; // include the layout the new line causes
      times.push(performance.now() - t0);
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
    times.sort((a, b) => a - b);
    return { median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)] };
  });

  const scroll = await page.evaluate(async () => {
    const box = document.querySelector(".log-box");
    const frames = [];
    let last = performance.now();
    for (let i = 0; i < 120; i += 1) {
      box.scrollTop -= 400;
      await new Promise((r) => requestAnimationFrame(() => r()));
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    frames.sort((a, b) => a - b);
    return { median: frames[frames.length >> 1], max: frames[frames.length - 1] };
  });

  const f = (x) => x.toFixed(1);
  console.log(
    [
      `${label.padEnd(28)} first render ${String(firstRender).padStart(5)} ms`,
      `log:new median ${f(append.median)} ms, p95 ${f(append.p95)} ms`,
      `scroll frame median ${f(scroll.median)} ms, max ${f(scroll.max)} ms`,
    ].join(" | "),
  );
  await page.close();
}

try {
  await measure(40, "40 entries");
  await measure(entries, `${entries} entries`);
  await measure(
    entries,
    `${entries}, all chunks laid out`,
    ".log-chunk-full { content-visibility: visible !important; }",
  );
} finally {
  await browser.close();
  await server.close();
}
