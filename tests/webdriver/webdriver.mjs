// A small WebDriver client for WebKitWebDriver: starts the driver, opens and
// closes sessions on the real program, finds and clicks elements, runs
// scripts in the page, answers alerts and takes screenshots.
import { spawn } from "node:child_process";
import { readdirSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Calls `read` until `ok` accepts what it gives or `timeoutMs` have passed,
// `everyMs` apart; what it gave last, accepted or not.
export async function poll(read, ok, timeoutMs = 20_000, everyMs = 200) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (ok(value) || Date.now() > until) return value;
    await sleep(everyMs);
  }
}
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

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

// Processes whose executable is `path` (the program as the kernel sees it).
export function pidsOf(path) {
  const pids = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === path) pids.push(Number(name));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

export class Driver {
  // `output` receives the driver's output, which carries the program's own.
  static async start(output, env) {
    const port = await freePort();
    const driver = new Driver(`http://127.0.0.1:${port}`);
    driver.child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    driver.child.stdout.pipe(output, { end: false });
    driver.child.stderr.pipe(output, { end: false });
    for (let i = 0; ; i++) {
      try {
        if ((await driver.request("GET", "/status", undefined, 2000)).ready) break;
      } catch {
        // not listening yet
      }
      if (i > 150) throw new Error("WebKitWebDriver did not come up");
      await sleep(200);
    }
    return driver;
  }

  constructor(base) {
    this.base = base;
    this.child = null;
    this.session = null;
  }

  async request(method, path, body, timeoutMs = 30_000) {
    const response = await fetch(this.base + path, {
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

  s(method, path, body, timeoutMs) {
    return this.request(method, `/session/${this.session}${path}`, body, timeoutMs);
  }

  async open(program) {
    const created = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: [] } } },
    }, 120_000);
    this.session = created.sessionId;
  }

  // Closes the window (which ends the program) and forgets the session.
  async close() {
    if (!this.session) return;
    await this.s("DELETE", "/window", undefined, 15_000).catch(() => {});
    await this.s("DELETE", "", undefined, 10_000).catch(() => {});
    this.session = null;
  }

  // Runs `body` (a function body) in the page and returns what it returns.
  run(body, ...args) {
    return this.s("POST", "/execute/sync", { script: body, args });
  }

  // Runs `body` in the page; it ends by calling done(value).
  runAsync(body, timeoutMs = 60_000) {
    return this.s("POST", "/execute/async",
      { script: `const done = arguments[arguments.length - 1];\n${body}`, args: [] }, timeoutMs + 5000);
  }

  async find(using, value) {
    const found = await this.s("POST", "/element", { using, value });
    return found[ELEMENT];
  }

  // A button by its visible text.
  button(text) {
    return this.find("xpath", `//button[normalize-space()="${text}"]`);
  }

  async click(element) {
    await this.s("POST", `/element/${element}/click`, {});
  }

  async clickButton(text) {
    await this.click(await this.button(text));
  }

  async type(element, text) {
    await this.s("POST", `/element/${element}/clear`, {});
    await this.s("POST", `/element/${element}/value`, { text });
  }

  alertText() {
    return this.s("GET", "/alert/text");
  }

  acceptAlert() {
    return this.s("POST", "/alert/accept", {});
  }

  async screenshot() {
    return Buffer.from(await this.s("GET", "/screenshot"), "base64");
  }

  async stop() {
    await this.close();
    const child = this.child;
    if (child && child.exitCode === null) {
      child.kill("SIGTERM");
      await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
      if (child.exitCode === null) child.kill("SIGKILL");
    }
  }
}
