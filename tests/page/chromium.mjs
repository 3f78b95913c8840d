// Starts the machine's Chromium through the page's playwright-core, headless
// and quiet (no network of its own, no first-run pages), for the page suite
// and the page benchmarks alike.
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), "../../frontend");
const { chromium } = createRequire(join(frontend, "package.json"))("playwright-core");

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
    ],
    timeout: 60_000,
  });
}
