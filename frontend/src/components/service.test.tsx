import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { deferred, installStandIn } from "../test/standIn";
import type { Entry, StatusInfo, TileInfo } from "../types";
import { PageRoot } from "./PageRoot";

const entry = (seq: number, level = "info"): Entry => ({
  seq,
  time: "09:05:03",
  level,
  message: `第 ${seq} 条`,
});

const stopped: StatusInfo = {
  running: false,
  connecting: false,
  localAddr: "localhost:8080",
  publicUrl: "",
  mapUrl: "",
  message: "未启动",
};

const loadedTiles: TileInfo = {
  total: 300,
  size: 1536,
  maps: { zeta: 100, Alpha: 150, beta: 50 },
  loaded: true,
};

function renderPage(answers: Record<string, unknown> = {}, lastRemoteUrl?: string) {
  const standIn = installStandIn(
    {
      Status: stopped,
      TileInfo: loadedTiles,
      GetLogs: [entry(1), entry(2), entry(3)],
      OverlayInfo: { enabled: false, total: 0, size: 0, maps: null, dataDir: "" },
      ...answers,
    },
    "https://remote.test/maps",
    lastRemoteUrl,
  );
  const view = render(<PageRoot />);
  return { standIn, view };
}

const logMessages = () => [...document.querySelectorAll(".log-text")].map((el) => el.textContent);
const statValues = () =>
  [...document.querySelectorAll(".tile-stat-value")].map((el) => el.textContent);

describe("initial load and log events", () => {
  it("ignores log:new entries already in the history and appends newer ones", async () => {
    const { standIn } = renderPage();
    await waitFor(() => expect(logMessages()).toHaveLength(3));

    standIn.emit("log:new", entry(3));
    standIn.emit("log:new", entry(2));
    expect(logMessages()).toHaveLength(3);

    standIn.emit("log:new", entry(4, "error"));
    standIn.emit("log:new", entry(4));
    expect(logMessages()).toEqual(["第 1 条", "第 2 条", "第 3 条", "第 4 条"]);
    expect(document.querySelectorAll(".log-line")[3].className).toBe("log-line log-error");
  });

  it("keeps entries that arrived before a history that ends earlier", async () => {
    const history = deferred<Entry[]>();
    const { standIn } = renderPage({ GetLogs: () => history.promise });
    standIn.emit("log:new", entry(2));
    standIn.emit("log:new", entry(3));
    await act(async () => history.resolve([entry(1), entry(2)]));
    expect(logMessages()).toEqual(["第 1 条", "第 2 条", "第 3 条"]);
    standIn.emit("log:new", entry(3));
    expect(logMessages()).toHaveLength(3);
  });

  it.each([
    [
      "tiles:loaded",
      { TileInfo: { total: 0, size: 0, maps: {}, loaded: false } },
      loadedTiles,
      () => expect(statValues()).toEqual(["300", "1.5 KB", "3"]),
    ],
    [
      "status:change",
      { Status: stopped },
      { ...stopped, running: true, message: "运行中" },
      () => expect(document.querySelector(".status-text")!.textContent).toBe("运行中"),
    ],
  ])(
    "%s arriving during the initial calls outlasts their answer",
    async (event, answer, payload, shows) => {
      const release = deferred<void>();
      const [[operation, value]] = Object.entries(answer);
      const { standIn } = renderPage({ [operation]: () => release.promise.then(() => value) });
      standIn.emit(event, payload);
      await act(async () => release.resolve());
      expect(logMessages()).toHaveLength(3);
      shows();
    },
  );

  it("a failed initial load keeps the initial values, logs it and keeps listening", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const { standIn } = renderPage({
      TileInfo: () => Promise.reject(new Error("后端不可用")),
    });
    await waitFor(() => expect(consoleError).toHaveBeenCalledWith("初始化失败", expect.any(Error)));
    expect(screen.getByText("暂无日志")).toBeTruthy();
    expect(document.querySelector(".status-text")!.textContent).toBe("未启动");
    expect(document.querySelector(".dot")!.className).toBe("dot dot-stop");
    expect([...document.querySelectorAll(".addr-value")].map((el) => el.textContent)).toEqual([
      "—",
      "—",
      "http://localhost:8080",
    ]);
    expect(statValues()).toEqual(["…", "…", "…"]);

    standIn.emit("log:new", entry(7));
    standIn.emit("status:change", { ...stopped, running: true, message: "运行中" });
    expect(logMessages()).toEqual(["第 7 条"]);
    expect(document.querySelector(".status-text")!.textContent).toBe("运行中");
  });
});

describe("status bar and control panel", () => {
  it.each([
    ["running", { running: true, connecting: false }, "dot dot-run", true, false],
    ["connecting", { running: false, connecting: true }, "dot dot-connect", true, false],
    ["both", { running: true, connecting: true }, "dot dot-run", true, false],
    ["stopped", { running: false, connecting: false }, "dot dot-stop", false, true],
  ])("%s", async (_, flags, dot, startDisabled, stopDisabled) => {
    const { standIn } = renderPage();
    await waitFor(() => expect(logMessages()).toHaveLength(3));
    standIn.emit("status:change", { ...stopped, ...flags });
    expect(document.querySelector(".dot")!.className).toBe(dot);
    expect((screen.getByText("启动 Tunnel") as HTMLButtonElement).disabled).toBe(startDisabled);
    expect((screen.getByText("停止") as HTMLButtonElement).disabled).toBe(stopDisabled);
  });

  it("opens the map address, and only when there is one", async () => {
    const { standIn } = renderPage();
    await waitFor(() => expect(logMessages()).toHaveLength(3));
    const open = screen.getByText("打开地图") as HTMLButtonElement;
    expect(open.disabled).toBe(true);

    standIn.emit("status:change", {
      ...stopped,
      running: true,
      publicUrl: "https://tiles.test",
      mapUrl: "https://map.test/?t=1",
      localAddr: "",
    });
    expect([...document.querySelectorAll(".addr-value")].map((el) => el.textContent)).toEqual([
      "https://map.test/?t=1",
      "https://tiles.test",
      "http://",
    ]);
    fireEvent.click(open);
    expect(standIn.callsOf("OpenExternal")).toEqual([["https://map.test/?t=1"]]);
  });

  it("a failed call shows in the error bar until clicked; the next one replaces it", async () => {
    let failure = "瓦片尚未加载完成";
    const { standIn } = renderPage({
      Start: () => Promise.reject(new Error(failure)),
    });
    await waitFor(() => expect(logMessages()).toHaveLength(3));

    fireEvent.click(screen.getByText("启动 Tunnel"));
    const bar = await screen.findByRole("alert");
    expect(bar.textContent).toBe("瓦片尚未加载完成");
    // The panel does not refresh the status after a call.
    expect(standIn.callsOf("Status")).toHaveLength(1);

    failure = "第二次失败";
    fireEvent.click(screen.getByText("启动 Tunnel"));
    await screen.findByText("第二次失败");
    expect(screen.getAllByRole("alert")).toHaveLength(1);

    fireEvent.click(screen.getByText("第二次失败"));
    expect(screen.queryByRole("alert")).toBeNull();

    failure = "第三次失败";
    fireEvent.click(screen.getByText("启动 Tunnel"));
    await screen.findByText("第三次失败");
  });
});

describe("tile information panel", () => {
  it.each([
    ["loaded", loadedTiles, ["300", "1.5 KB", "3"]],
    [
      "not loaded, two maps",
      { total: 0, size: 0, maps: { a: 1, b: 2 }, loaded: false },
      ["…", "…", "2"],
    ],
    ["loaded, no maps", { total: 0, size: 0, maps: {}, loaded: true }, ["0", "0 B", "…"]],
  ])("%s", async (_, tiles, values) => {
    renderPage({ TileInfo: tiles });
    await waitFor(() => expect(statValues()).toEqual(values));
  });

  it("lists the maps in code-unit order and follows tiles:loaded", async () => {
    const { standIn } = renderPage();
    await waitFor(() => expect(logMessages()).toHaveLength(3));
    const rows = () =>
      [...document.querySelectorAll(".tile-item")].map((row) => [
        row.querySelector(".tile-name")!.textContent,
        row.querySelector(".tile-count")!.textContent,
      ]);
    expect(rows()).toEqual([
      ["Alpha", "150"],
      ["beta", "50"],
      ["zeta", "100"],
    ]);
    standIn.emit("tiles:loaded", { total: 9, size: 2048, maps: { only: 9 }, loaded: true });
    expect(rows()).toEqual([["only", "9"]]);
    expect(statValues()).toEqual(["9", "2.0 KB", "1"]);
  });
});

describe("log panel following", () => {
  // jsdom has no layout, so the box's geometry is set by hand.
  function setGeometry(box: HTMLElement, scrollHeight: number, clientHeight: number) {
    Object.defineProperty(box, "scrollHeight", { configurable: true, get: () => scrollHeight });
    Object.defineProperty(box, "clientHeight", { configurable: true, get: () => clientHeight });
  }

  it("stops following at 24 pixels below the view and resumes with 回到底部", async () => {
    const { standIn } = renderPage();
    await waitFor(() => expect(logMessages()).toHaveLength(3));
    const box = screen.getByTestId("log-box");
    setGeometry(box, 1000, 200);

    standIn.emit("log:new", entry(4));
    expect(box.scrollTop).toBe(1000);

    // 23 pixels below: still following.
    box.scrollTop = 777;
    fireEvent.scroll(box);
    expect(screen.queryByText("回到底部")).toBeNull();

    // 24 pixels below: no longer following; new entries leave the view alone.
    box.scrollTop = 776;
    fireEvent.scroll(box);
    const jump = screen.getByText("回到底部");
    expect(jump.className).toBe("log-jump");
    setGeometry(box, 1100, 200);
    standIn.emit("log:new", entry(5));
    expect(box.scrollTop).toBe(776);

    fireEvent.click(jump);
    expect(box.scrollTop).toBe(1100);
    fireEvent.scroll(box);
    expect(screen.queryByText("回到底部")).toBeNull();
  });

  it("shows 暂无日志 for an empty log", async () => {
    const { standIn } = renderPage({ GetLogs: [] });
    await waitFor(() => expect(standIn.call).toHaveBeenCalledWith("GetLogs"));
    expect(screen.getByText("暂无日志").className).toBe("log-empty");
  });
});

describe("page root", () => {
  it("shows the latest download record with its figures and fill", async () => {
    const { standIn } = renderPage();
    expect(document.querySelector(".download-bar")).toBeNull();
    standIn.emit("download:progress", { source: "https://a.test/x", percent: 10, speed: 0 });
    standIn.emit("download:progress", {
      source: "https://mirror.test/cloudflared",
      percent: 42.6,
      current: 1,
      total: 2,
      speed: 1.5 * 1024 * 1024,
      finished: false,
    });
    const bar = document.querySelector(".download-bar") as HTMLElement;
    expect(within(bar).getByText("正在下载 cloudflared…")).toBeTruthy();
    expect(bar.querySelector(".download-meta")!.textContent).toBe("43% · 1.50 MB/s");
    expect((bar.querySelector(".download-fill") as HTMLElement).style.width).toBe("42.6%");
    expect(bar.querySelector(".download-source")!.textContent).toBe(
      "https://mirror.test/cloudflared",
    );
  });

  it("a tab switch drops the other tab and its listeners, keeping the service state", async () => {
    const { standIn } = renderPage({ RemoteMaps: [] });
    await waitFor(() => expect(logMessages()).toHaveLength(3));
    expect(standIn.listenerCount("log:new")).toBe(1);

    fireEvent.click(screen.getByText("地图资源"));
    expect(screen.getByText("地图资源", { selector: "button" }).className).toBe("tab tab-active");
    expect(document.querySelector(".log-box")).toBeNull();
    expect(standIn.listenerCount("import:progress")).toBe(1);
    expect(standIn.listenerCount("remote:progress")).toBe(1);
    standIn.emit("log:new", entry(4));

    fireEvent.click(screen.getByText("服务"));
    expect(standIn.listenerCount("import:progress")).toBe(0);
    expect(standIn.listenerCount("remote:progress")).toBe(0);
    expect(logMessages()).toHaveLength(4);
    expect(standIn.callsOf("GetLogs")).toHaveLength(1);
  });

  it.each([
    ["no address was checked before", undefined, "https://remote.test/maps"],
    ["an earlier run checked one", "https://earlier.test/tiles", "https://earlier.test/tiles"],
  ])(
    "the remote form shows the address last checked: %s, then after a tab switch",
    async (_, last, shown) => {
      const { standIn } = renderPage(
        {
          RemoteMaps: [{ name: "roads", tiles: 2 }],
          CheckRemote: { mapName: "roads", updatable: 0 },
        },
        last,
      );
      const address = () => screen.getByRole("textbox", { name: "服务器地址" }) as HTMLInputElement;
      fireEvent.click(screen.getByText("地图资源"));
      expect(address().value).toBe(shown);
      expect(address().placeholder).toBe("https://remote.test/maps");
      await waitFor(() =>
        expect((screen.getByRole("combobox", { name: "地图" }) as HTMLSelectElement).value).toBe(
          "roads",
        ),
      );
      fireEvent.change(address(), { target: { value: "http://typed.test/t" } });
      fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
      await waitFor(() => expect(standIn.callsOf("CheckRemote")).toHaveLength(1));
      expect(standIn.callsOf("CheckRemote")[0]).toEqual(["http://typed.test/t", "roads"]);

      fireEvent.click(screen.getByText("服务"));
      fireEvent.click(screen.getByText("地图资源"));
      expect(address().value).toBe("http://typed.test/t");
    },
  );

  it("logs a failed overlay fetch to the console only", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    renderPage({ OverlayInfo: () => Promise.reject(new Error("x")) });
    await waitFor(() =>
      expect(consoleError).toHaveBeenCalledWith("获取覆盖层状态失败", expect.any(Error)),
    );
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
