import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { deferred, installStandIn } from "../test/standIn";
import type { ImportResult, OverlayInfo, RemoteCheckResult, TileInfo } from "../types";
import { OverlayPanel } from "./OverlayPanel";
import { RemotePanel } from "./RemotePanel";

const loadedTiles: TileInfo = {
  total: 300,
  size: 2048,
  maps: { roads: 200, sea: 100 },
  loaded: true,
};
const noTiles: TileInfo = { total: 0, size: 0, maps: {}, loaded: false };
const emptyOverlay: OverlayInfo = { enabled: false, total: 0, size: 0, maps: null, dataDir: "" };
const someOverlay: OverlayInfo = {
  enabled: true,
  total: 12,
  size: 1536,
  maps: { sea: 2, Roads: 10 },
  dataDir: "/srv/orlenta/data",
};

const statValues = (root: ParentNode = document) =>
  [...root.querySelectorAll(".tile-stat-value")].map((el) => el.textContent);
const button = (text: string) => screen.getByRole("button", { name: text }) as HTMLButtonElement;

function renderOverlay(
  overlay: OverlayInfo,
  tiles: TileInfo,
  answers: Record<string, unknown> = {},
) {
  const standIn = installStandIn(answers);
  const onRefresh = vi.fn();
  const onError = vi.fn();
  render(<OverlayPanel overlay={overlay} tiles={tiles} onRefresh={onRefresh} onError={onError} />);
  return { standIn, onRefresh, onError };
}

describe("overlay panel", () => {
  it.each([
    ["nothing loaded", noTiles, emptyOverlay, ["—", "—", "—", "—", "—", "—"], true],
    [
      "base and overlay",
      loadedTiles,
      someOverlay,
      ["300", "2.0 KB", "2", "12", "1.5 KB", "2"],
      false,
    ],
  ])("statistics with %s", (_, tiles, overlay, values, warned) => {
    renderOverlay(overlay, tiles);
    expect(statValues()).toEqual(values);
    expect(
      screen.queryByText("未找到基础地图数据文件（data/maps.dat）。请确认分发包完整。") !== null,
    ).toBe(warned);
    expect(button("清空覆盖层").disabled).toBe(!overlay.enabled);
    expect(document.querySelector(".overlay-maps") !== null).toBe(overlay.enabled);
  });

  it("lists overlay maps in code-unit order and shows the data folder", () => {
    renderOverlay(someOverlay, loadedTiles);
    const names = [...document.querySelectorAll(".overlay-maps .tile-name")].map(
      (el) => el.textContent,
    );
    expect(names).toEqual(["Roads", "sea"]);
    expect(document.querySelector(".overlay-maps")!.className).toBe("tile-list overlay-maps");
    expect(document.querySelector(".overlay-dir")!.textContent).toBe("数据目录：/srv/orlenta/data");
  });

  it("shows an import's counts, maps and details, then refreshes the overlay", async () => {
    const result: ImportResult = {
      imported: 10,
      skipped: 0,
      failed: 2,
      maps: ["roads", "sea"],
      bytes: 100,
      details: ["a.webp：不是 WebP", "b.webp：读取失败"],
    };
    const { onRefresh } = renderOverlay(emptyOverlay, loadedTiles, { ImportMapPackage: result });
    fireEvent.click(button("导入地图包"));
    await screen.findByText("涉及地图：roads、sea");
    const first = document.querySelector(".overlay-result-line")!;
    expect(first.textContent).toBe("导入成功 10 张，失败 2 条");
    expect(first.querySelector("b")!.textContent).toBe("10");
    expect(
      [...document.querySelectorAll(".overlay-details li")].map((el) => el.textContent),
    ).toEqual(result.details);
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  it("a cancelled choice refreshes nothing and leaves the earlier result cleared", async () => {
    let answer: ImportResult = {
      imported: 1,
      skipped: 3,
      failed: 0,
      maps: ["sea"],
      bytes: 5,
      details: null,
    };
    const { onRefresh } = renderOverlay(emptyOverlay, loadedTiles, {
      ImportMapPackage: () => answer,
    });
    fireEvent.click(button("导入地图包"));
    await waitFor(() =>
      expect(document.querySelector(".overlay-result-line")!.textContent).toBe(
        "导入成功 1 张，跳过 3 条",
      ),
    );
    expect(onRefresh).toHaveBeenCalledTimes(1);

    answer = { imported: 0, skipped: 0, failed: 0, maps: null, bytes: 0, details: null };
    fireEvent.click(button("导入地图包"));
    await waitFor(() => expect(button("导入地图包").disabled).toBe(false));
    expect(document.querySelector(".overlay-result")).toBeNull();
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  it("shows progress only while importing and only with a total above 0", async () => {
    const pending = deferred<ImportResult>();
    const { standIn } = renderOverlay(emptyOverlay, loadedTiles, {
      ImportMapPackage: () => pending.promise,
    });
    standIn.emit("import:progress", { processed: 1, total: 4 });
    expect(document.querySelector(".overlay-progress")).toBeNull();

    fireEvent.click(button("导入地图包"));
    expect(button("导入中…").disabled).toBe(true);
    standIn.emit("import:progress", { processed: 0, total: 0 });
    expect(document.querySelector(".overlay-progress")).toBeNull();
    standIn.emit("import:progress", { processed: 3, total: 4 });
    expect(document.querySelector(".overlay-progress-text")!.textContent).toBe("3 / 4");
    expect((document.querySelector(".overlay-progress-fill") as HTMLElement).style.width).toBe(
      "75%",
    );

    await act(async () => pending.reject(new Error("打开地图包失败：不是 zip 文件")));
    expect(document.querySelector(".overlay-progress")).toBeNull();
    expect(button("导入地图包").disabled).toBe(false);
  });

  it("a failed import goes to the error bar and refreshes nothing", async () => {
    const { onError, onRefresh } = renderOverlay(emptyOverlay, loadedTiles, {
      ImportMapPackage: () => Promise.reject(new Error("打开地图包失败")),
    });
    fireEvent.click(button("导入地图包"));
    await waitFor(() => expect(onError).toHaveBeenCalledWith("打开地图包失败"));
    expect(onRefresh).not.toHaveBeenCalled();
  });

  it.each([
    ["declined", false, undefined, [], 0, null],
    ["confirmed", true, undefined, [[]], 1, null],
    ["confirmed but failing", true, "清空覆盖层失败", [[]], 0, "清空覆盖层失败"],
  ])("clear %s", async (_, confirmed, failure, calls, refreshes, errorText) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(confirmed);
    const { standIn, onRefresh, onError } = renderOverlay(someOverlay, loadedTiles, {
      ClearOverlay: () => (failure ? Promise.reject(new Error(failure)) : null),
    });
    fireEvent.click(button("清空覆盖层"));
    expect(confirm).toHaveBeenCalledWith(
      "确定要清空覆盖层吗？导入的地图更新将被移除，恢复为内置数据。",
    );
    await waitFor(() => expect(standIn.callsOf("ClearOverlay")).toEqual(calls));
    await waitFor(() => expect(onRefresh).toHaveBeenCalledTimes(refreshes));
    if (errorText) await waitFor(() => expect(onError).toHaveBeenCalledWith(errorText));
    else expect(onError).not.toHaveBeenCalled();
  });

  it("a failed open of the data folder goes to the error bar", async () => {
    const { onError } = renderOverlay(emptyOverlay, noTiles, {
      OpenDataDir: () => Promise.reject(new Error("无法打开目录")),
    });
    expect(button("打开数据目录").disabled).toBe(false);
    fireEvent.click(button("打开数据目录"));
    await waitFor(() => expect(onError).toHaveBeenCalledWith("无法打开目录"));
  });
});

const checkResult = (fields: Partial<RemoteCheckResult>): RemoteCheckResult => ({
  mapName: "roads",
  updatable: 0,
  unchanged: 0,
  notFound: 0,
  failed: 0,
  bytes: 0,
  firstRun: false,
  ...fields,
});

function renderRemote(answers: Record<string, unknown>) {
  const standIn = installStandIn({
    RemoteMaps: [
      { name: "roads", tiles: 200 },
      { name: "sea", tiles: 100 },
    ],
    ...answers,
  });
  const onRefresh = vi.fn();
  const onError = vi.fn();
  render(
    <RemotePanel defaultUrl="https://remote.test/maps" onRefresh={onRefresh} onError={onError} />,
  );
  return { standIn, onRefresh, onError };
}

const select = () => screen.getByRole("combobox", { name: "地图" }) as HTMLSelectElement;
const input = () => screen.getByRole("textbox", { name: "服务器地址" }) as HTMLInputElement;
const forceBox = () =>
  screen.getByRole("checkbox", {
    name: "强制重新下载（忽略本地版本，整张重拉）",
  }) as HTMLInputElement;
const resultLines = () =>
  [...document.querySelectorAll(".remote-panel .overlay-result-line")].map((el) => el.textContent);

describe("remote panel", () => {
  it("starts with the default address, the first map chosen and its tile count", async () => {
    renderRemote({});
    await waitFor(() => expect(select().value).toBe("roads"));
    expect(input().value).toBe("https://remote.test/maps");
    expect(input().placeholder).toBe("https://remote.test/maps");
    expect([...select().options].map((o) => [o.value, o.textContent])).toEqual([
      ["roads", "roads（200 张）"],
      ["sea", "sea（100 张）"],
    ]);
    expect(document.querySelector(".remote-panel .overlay-dir")!.textContent).toBe(
      "roads：200 张瓦片",
    );
    expect(button("检查更新").disabled).toBe(false);
    expect(button("下载更新").disabled).toBe(true);
  });

  it("with no maps (failed list) both buttons stay disabled", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    renderRemote({ RemoteMaps: () => Promise.reject(new Error("基础地图数据尚未加载")) });
    await waitFor(() =>
      expect(consoleError).toHaveBeenCalledWith("获取地图列表失败", expect.any(Error)),
    );
    expect(select().options).toHaveLength(0);
    expect(button("检查更新").disabled).toBe(true);
    expect(button("下载更新").disabled).toBe(true);
    expect(document.querySelector(".remote-panel .overlay-dir")).toBeNull();
  });

  it.each([
    [
      "everything changed, first run",
      checkResult({
        updatable: 37,
        unchanged: 120,
        notFound: 2,
        failed: 1,
        bytes: 1536,
        firstRun: true,
      }),
      [
        "roads —— 可更新 37 张，未变化 120 张，远端缺失 2 张，失败 1 张",
        "预计下载：1.5 KB",
        "首次检查 —— 已按文件大小比对，后续将使用 ETag 精确比对。",
      ],
      false,
    ],
    [
      "nothing to do",
      checkResult({ updatable: 0, unchanged: 120 }),
      ["roads —— 可更新 0 张，未变化 120 张", "远端与本地一致，无需下载。"],
      true,
    ],
    ["every map", checkResult({ mapName: "", updatable: 3 }), ["全部 —— 可更新 3 张"], false],
  ])("check result: %s", async (_, result, lines, downloadDisabled) => {
    const { standIn } = renderRemote({ CheckRemote: result });
    await waitFor(() => expect(select().value).toBe("roads"));
    fireEvent.change(input(), { target: { value: "http://127.0.0.1:9/tiles" } });
    fireEvent.click(button("检查更新"));
    await waitFor(() => expect(resultLines()).toEqual(lines));
    expect(document.querySelector(".remote-panel .overlay-result-line b")!.textContent).toBe(
      String(result.updatable),
    );
    expect(standIn.callsOf("CheckRemote")).toEqual([["http://127.0.0.1:9/tiles", "roads"]]);
    expect(button("下载更新").disabled).toBe(downloadDisabled);
  });

  it("locks every control while checking; progress with total 0 draws an empty fill", async () => {
    const pending = deferred<RemoteCheckResult>();
    const { standIn } = renderRemote({ CheckRemote: () => pending.promise });
    await waitFor(() => expect(select().value).toBe("roads"));
    fireEvent.click(button("检查更新"));

    expect(button("检查中…").disabled).toBe(true);
    expect(button("下载更新").disabled).toBe(true);
    expect(input().disabled).toBe(true);
    expect(select().disabled).toBe(true);
    expect(forceBox().disabled).toBe(true);

    standIn.emit("remote:progress", { done: 0, total: 0 });
    expect((document.querySelector(".overlay-progress-fill") as HTMLElement).style.width).toBe(
      "0%",
    );
    standIn.emit("remote:progress", { done: 5, total: 20 });
    expect(document.querySelector(".overlay-progress-text")!.textContent).toBe("5 / 20");
    expect((document.querySelector(".overlay-progress-fill") as HTMLElement).style.width).toBe(
      "25%",
    );

    await act(async () => pending.resolve(checkResult({ updatable: 4 })));
    expect(document.querySelector(".overlay-progress")).toBeNull();
    expect(button("检查更新").disabled).toBe(false);
    expect(button("下载更新").disabled).toBe(false);
  });

  it("a failed check goes to the error bar and leaves no result", async () => {
    const { onError } = renderRemote({
      CheckRemote: () => Promise.reject(new Error("远端地址无效")),
    });
    await waitFor(() => expect(select().value).toBe("roads"));
    fireEvent.click(button("检查更新"));
    await waitFor(() => expect(onError).toHaveBeenCalledWith("远端地址无效"));
    expect(document.querySelector(".remote-panel .overlay-result")).toBeNull();
    expect(button("检查更新").disabled).toBe(false);
  });

  it("apply uses the force flag, refreshes the overlay and shows a fresh check", async () => {
    let checks = 0;
    const { standIn, onRefresh } = renderRemote({
      CheckRemote: () => {
        checks += 1;
        return checks === 1
          ? checkResult({ updatable: 5, bytes: 2048 })
          : checkResult({ updatable: 0, unchanged: 5 });
      },
      ApplyRemote: {
        imported: 5,
        skipped: 0,
        failed: 0,
        maps: ["sea"],
        bytes: 2048,
        details: null,
      },
    });
    await waitFor(() => expect(select().value).toBe("roads"));
    fireEvent.change(select(), { target: { value: "sea" } });
    fireEvent.click(button("检查更新"));
    await waitFor(() => expect(button("下载更新").disabled).toBe(false));
    fireEvent.click(forceBox());
    fireEvent.click(button("下载更新"));

    await waitFor(() =>
      expect(resultLines()).toEqual([
        "roads —— 可更新 0 张，未变化 5 张",
        "远端与本地一致，无需下载。",
      ]),
    );
    expect(standIn.callsOf("ApplyRemote")).toEqual([["https://remote.test/maps", "sea", true]]);
    expect(standIn.callsOf("CheckRemote")).toEqual([
      ["https://remote.test/maps", "sea"],
      ["https://remote.test/maps", "sea"],
    ]);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(button("下载更新").disabled).toBe(true);
    expect(screen.queryByText("导入成功", { exact: false })).toBeNull();
  });

  it("a failed apply keeps the last result and refreshes nothing", async () => {
    const { onError, onRefresh, standIn } = renderRemote({
      CheckRemote: checkResult({ updatable: 5 }),
      ApplyRemote: () => Promise.reject(new Error("写入覆盖层失败")),
    });
    await waitFor(() => expect(select().value).toBe("roads"));
    fireEvent.click(button("检查更新"));
    await waitFor(() => expect(button("下载更新").disabled).toBe(false));
    fireEvent.click(button("下载更新"));
    await waitFor(() => expect(onError).toHaveBeenCalledWith("写入覆盖层失败"));
    expect(resultLines()[0]).toBe("roads —— 可更新 5 张");
    expect(onRefresh).not.toHaveBeenCalled();
    expect(standIn.callsOf("CheckRemote")).toHaveLength(1);
    await waitFor(() => expect(button("下载更新").disabled).toBe(false));
  });
});
