// One import through the real window, watched by strace: starts the program
// through WebKitWebDriver, waits until its overlay holds the tiles it should
// start with, attaches strace to it (the options given say which calls and
// what to do), asks the page's bridge to import a package (the
// package dialog is answered by the stand-in portal on the session bus) and
// waits until the import answers, then closes the window, or until the
// program has ended (strace killed it).
//   node window_import.mjs <program> <strace log> <overlay tiles at start> [strace option...]
// Prints one JSON line: {"imported": N} when the import answered, {"ended":
// true} when the program ended first. Exit status 1 when the window could
// not be brought to the import.
import { spawn } from "node:child_process";
import { createWriteStream, readdirSync, readFileSync, realpathSync } from "node:fs";

import { Driver, pidsOf, poll } from "../webdriver/webdriver.mjs";

const [program, log, startTiles, ...straceOptions] = process.argv.slice(2);
const programPath = realpathSync(program);

let driver;
setTimeout(() => fail("the run took longer than 150 s"), 150_000);

async function fail(reason) {
  process.stderr.write(`window_import: ${reason}\n`);
  await driver?.stop().catch(() => {});
  process.exit(1);
}

const running = () => pidsOf(programPath).length > 0;

// Whether every thread of `pid` is traced.
function traced(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).every((task) =>
      /^TracerPid:\s+[1-9]/m.test(readFileSync(`/proc/${pid}/task/${task}/status`, "utf8")));
  } catch {
    return false;  // the process or a thread ended meanwhile
  }
}

async function main() {
  const output = createWriteStream(`${log}.driver`);
  // The program inherits this environment from the driver: WebDriver may
  // drive it, and its file dialog asks the portal.
  driver = await Driver.start(output, { ...process.env, ORLENTA_AUTOMATION: "1", GTK_USE_PORTAL: "1" });
  await driver.open(programPath);
  const overlay = () => driver.runAsync(`
    if (!window.orlentaBridge) done(null);
    else window.orlentaBridge.call("OverlayInfo").then(done, () => done(null));`, 10_000).catch(() => null);
  const info = await poll(overlay, (i) => i !== null && i.total === Number(startTiles), 60_000, 50);
  if (info?.total !== Number(startTiles)) return fail(`the overlay did not load: ${JSON.stringify(info)}`);
  const pids = pidsOf(programPath);
  if (pids.length !== 1) return fail(`not one program process: ${pids}`);
  const [pid] = pids;

  const strace = spawn("strace", ["-f", "-qq", "-y", "-o", log, ...straceOptions, "-p", String(pid)],
    { stdio: "inherit" });
  const straceEnded = new Promise((resolve) => strace.once("exit", resolve));
  if (!(await poll(() => traced(pid), Boolean, 20_000, 10))) return fail("strace did not attach");

  const answer = driver.runAsync(`
    window.orlentaBridge.call("ImportMapPackage").then(
      (r) => done({ imported: r.imported }), (e) => done({ error: String(e && e.message) }));`, 120_000)
    .catch(() => null);
  const ended = poll(() => !running(), Boolean, 120_000, 20).then(() => null);
  const first = await Promise.race([answer, ended]);
  if (first === null && running()) await ended;
  if (first?.error !== undefined) return fail(`the import failed: ${first.error}`);
  if (first !== null) {
    await driver.s("DELETE", "/window").catch(() => {});
    driver.session = null;
    if (!(await poll(() => !running(), Boolean, 30_000, 20))) return fail("closing the window did not end the program");
  }
  await driver.stop();
  await straceEnded;
  await new Promise((r) => output.end(r));
  process.stdout.write(`${JSON.stringify(first ?? { ended: true })}\n`);
  // Not waiting for the timers of what ended (the driver's grace period).
  process.exit(0);
}

main().catch((e) => fail(e.stack || String(e)));
