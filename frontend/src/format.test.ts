import { describe, expect, it } from "vitest";
import { downloadFigures, fillWidth } from "./components/DownloadBar";
import { formatBytes } from "./format";
import { appendLog, CHUNK_SIZE, emptyLogList, logEntries, logListFrom } from "./logList";
import type { Entry } from "./types";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1280, "1.3 KB"], // 1.25 KB: halves round up
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [2359296, "2.3 MB"], // 2.25 MB
    [1024 ** 3, "1024.0 MB"],
  ])("%i bytes → %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("download figures", () => {
  it.each([
    [{ percent: 42.6, speed: 1.5 * 1024 * 1024 }, "43% · 1.50 MB/s", "42.6%"],
    [{ percent: 0, speed: 0 }, "0% · 0.00 MB/s", "0%"],
    [{ percent: 100, speed: 5_000_000 }, "100% · 4.77 MB/s", "100%"],
  ])("%o", (record, figures, width) => {
    expect(downloadFigures({ source: "", ...record })).toBe(figures);
    expect(fillWidth(record.percent)).toBe(width);
  });
});

describe("log list", () => {
  const entry = (seq: number): Entry => ({
    seq,
    time: "00:00:00",
    level: "info",
    message: `m${seq}`,
  });

  it("keeps every entry in order across chunk boundaries and shares full chunks", () => {
    const count = CHUNK_SIZE * 2 + 3;
    let list = emptyLogList;
    const snapshots = [];
    for (let seq = 1; seq <= count; seq += 1) {
      list = appendLog(list, entry(seq));
      snapshots.push(list);
    }
    expect(list.length).toBe(count);
    expect(logEntries(list).map((e) => e.seq)).toEqual(
      Array.from({ length: count }, (_, i) => i + 1),
    );
    expect(list.chunks.every((chunk) => chunk.length === CHUNK_SIZE)).toBe(true);
    // A full chunk is never copied again, so memoised rows keep their identity.
    expect(snapshots[count - 2].chunks[0]).toBe(list.chunks[0]);
    expect(logEntries(logListFrom(logEntries(list)))).toEqual(logEntries(list));
  });
});
