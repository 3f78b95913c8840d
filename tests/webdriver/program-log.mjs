// The program's own log, read through the page's bridge (GetLogs), and the
// check that a step of a suite left no warning or error it did not expect:
// the flows assert the lines they look for, and this catches the ones
// nobody looked for.

// `entry` ("<level> <message>") against what a step expects: a text the line
// starts with, or a regular expression.
function expected(line, patterns) {
  return patterns.some((p) => (p instanceof RegExp ? p.test(line) : line.startsWith(p)));
}

export class LogWatch {
  constructor(driver) {
    this.driver = driver;
    this.seen = 0;
  }

  // A new program: its log starts again at entry 1.
  restart() {
    this.seen = 0;
  }

  // Every entry the program still holds, oldest first.
  entries() {
    return this.driver.runAsync(
      `window.orlentaBridge.call("GetLogs").then((v) => done(v), (e) => done({ error: String(e && e.message) }))`,
      10_000);
  }

  // The warn and error entries written since the last look ("<level>
  // <message>") that none of `patterns` expects ("warn Tunnel 意外断开",
  // /^error .*超时/).
  async unexpected(patterns = []) {
    const entries = await this.entries();
    if (!Array.isArray(entries)) return [`GetLogs failed: ${entries.error}`];
    const fresh = entries.filter((e) => e.seq > this.seen);
    if (fresh.length > 0) this.seen = fresh[fresh.length - 1].seq;
    return fresh
      .filter((e) => e.level === "warn" || e.level === "error")
      .map((e) => `${e.level} ${e.message}`)
      .filter((line) => !expected(line, patterns));
  }

  // The same, thrown as an error that names `step`.
  async expectClean(step, patterns = []) {
    const unexpected = await this.unexpected(patterns);
    if (unexpected.length > 0) {
      throw new Error(`${step} logged what it did not expect: ${JSON.stringify(unexpected)}`);
    }
  }
}
