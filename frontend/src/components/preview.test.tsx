import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { watchRenewMs } from "../hooks/useTraffic";
import { installStandIn } from "../test/standIn";
import type { PreviewMap, TrafficHistory } from "../types";
import { PreviewTab, mapOptionText } from "./PreviewTab";

// uPlot draws on a canvas, which jsdom lacks; the chart's data is what matters here.
vi.mock("./TrafficChart", () => ({
  TrafficChart: ({ samples }: { samples: unknown[] }) => (
    <div data-testid="chart" data-points={samples.length} />
  ),
}));

const demo: PreviewMap = {
  name: "demo",
  baseTiles: 341,
  overlayTiles: 0,
  minzoom: 0,
  maxzoom: 4,
  bounds: [-180, -85.05, 180, 85.05],
  center: [0, 0, 0],
};
const city: PreviewMap = {
  name: "city",
  baseTiles: 1200,
  overlayTiles: 15,
  minzoom: 10,
  maxzoom: 14,
  bounds: [116.3, 39.8, 116.5, 40],
  center: [116.4, 39.9, 10],
};
const history: TrafficHistory = {
  samples: [
    { time: 1000, requests: 3, bytes: 300 },
    { time: 2000, requests: 5, bytes: 500 },
  ],
  totals: { requests: 8, bytes: 800, notModified: 2, notFound: 1 },
  top: [{ map: "demo", requests: 8, bytes: 800 }],
};

const statValues = () =>
  [...document.querySelectorAll(".tile-stat-value")].map((el) => el.textContent);
const select = () => screen.getByRole("combobox") as HTMLSelectElement;

function renderTab(answers: Record<string, unknown> = {}) {
  const standIn = installStandIn({
    PreviewMaps: [city, demo],
    WatchTraffic: history,
    OverlayTiles: { tiles: [[1, 2]], truncated: false },
    ...answers,
  });
  const onError = vi.fn();
  const view = render(<PreviewTab onError={onError} />);
  return { standIn, onError, ...view };
}

// Leaflet builds a real map in jsdom; on a busy machine the first one takes seconds.
describe("preview tab", { timeout: 20_000 }, () => {
  it("lists the maps of both stores and shows the first", async () => {
    renderTab();
    await waitFor(() => expect(select().options).toHaveLength(2));
    expect([...select().options].map((o) => o.textContent)).toEqual([
      "city（1200 张，覆盖 15 张）",
      "demo（341 张）",
    ]);
    expect(document.querySelector(".preview-map")?.getAttribute("data-map")).toBe("city");
    fireEvent.change(select(), { target: { value: "demo" } });
    expect(document.querySelector(".preview-map")?.getAttribute("data-map")).toBe("demo");
  });

  it("says so when no map is there", async () => {
    renderTab({ PreviewMaps: [] });
    expect(await screen.findByText("还没有可预览的地图")).toBeTruthy();
  });

  it("asks for the overlay's tiles of the zoom shown once the switch is on", async () => {
    const { standIn } = renderTab();
    await waitFor(() => expect(select().options).toHaveLength(2));
    expect(standIn.callsOf("OverlayTiles")).toEqual([]);
    fireEvent.click(screen.getByRole("checkbox", { name: "覆盖层" }));
    await waitFor(() => expect(standIn.callsOf("OverlayTiles")).toEqual([["city", 10]]));
    fireEvent.click(screen.getByRole("checkbox", { name: "瓦片坐标" }));
    expect((screen.getByRole("checkbox", { name: "瓦片坐标" }) as HTMLInputElement).checked).toBe(
      true,
    );
  });

  it("reloads the maps when the stores change, keeping the choice", async () => {
    const { standIn } = renderTab();
    await waitFor(() => expect(select().options).toHaveLength(2));
    fireEvent.change(select(), { target: { value: "demo" } });
    standIn.answers.PreviewMaps = [demo];
    standIn.emit("tiles:changed", { enabled: false, total: 0, size: 0, maps: {}, dataDir: "" });
    await waitFor(() => expect(select().options).toHaveLength(1));
    expect(select().value).toBe("demo");
    expect(standIn.callsOf("PreviewMaps")).toHaveLength(2);
  });

  it("shows an error of the map list in the error bar", async () => {
    const { onError } = renderTab({
      PreviewMaps: () => {
        throw new Error("地图数据尚未加载");
      },
    });
    await waitFor(() => expect(onError).toHaveBeenCalledWith("地图数据尚未加载"));
  });
});

describe("traffic panel", () => {
  it("starts from the history, then follows the samples", async () => {
    const { standIn } = renderTab();
    await waitFor(() => expect(statValues()).toEqual(["8", "800 B", "25.0%", "12.5%"]));
    expect(screen.getByTestId("chart").getAttribute("data-points")).toBe("2");
    expect(screen.getByText("5 请求/秒")).toBeTruthy();
    expect(screen.getByRole("list").textContent).toBe("demo8 次 · 800 B");

    standIn.emit("traffic:sample", {
      sample: { time: 3000, requests: 12, bytes: 2048 },
      totals: { requests: 20, bytes: 2848, notModified: 2, notFound: 5 },
      top: [
        { map: "city", requests: 12, bytes: 2048 },
        { map: "demo", requests: 8, bytes: 800 },
      ],
    });
    expect(statValues()).toEqual(["20", "2.8 KB", "10.0%", "25.0%"]);
    expect(screen.getByTestId("chart").getAttribute("data-points")).toBe("3");
    expect(screen.getByText("12 请求/秒")).toBeTruthy();
    expect(
      within(screen.getByRole("list"))
        .getAllByRole("listitem")
        .map((el) => el.textContent),
    ).toEqual(["city12 次 · 2.0 KB", "demo8 次 · 800 B"]);
  });

  it("renews its watch while shown and stops listening when it goes", async () => {
    vi.useFakeTimers();
    try {
      const { standIn, unmount } = renderTab();
      await act(async () => {});
      expect(standIn.callsOf("WatchTraffic")).toHaveLength(1);
      expect(standIn.listenerCount("traffic:sample")).toBe(1);
      await act(async () => {
        vi.advanceTimersByTime(watchRenewMs * 2);
      });
      expect(standIn.callsOf("WatchTraffic")).toHaveLength(3);
      unmount();
      expect(standIn.listenerCount("traffic:sample")).toBe(0);
      vi.advanceTimersByTime(watchRenewMs * 3);
      expect(standIn.callsOf("WatchTraffic")).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("has nothing to rank before the first request", async () => {
    renderTab({
      WatchTraffic: {
        samples: [],
        totals: { requests: 0, bytes: 0, notModified: 0, notFound: 0 },
        top: [],
      },
    });
    expect(await screen.findByText("启动 Tunnel 后，这里显示各地图的请求数")).toBeTruthy();
    expect(statValues()).toEqual(["0", "0 B", "—", "—"]);
  });
});

describe("map option text", () => {
  it.each([
    [demo, "demo（341 张）"],
    [city, "city（1200 张，覆盖 15 张）"],
    [{ ...demo, name: "新增", baseTiles: 0, overlayTiles: 9 }, "新增（0 张，覆盖 9 张）"],
  ])("%#", (map, text) => {
    expect(mapOptionText(map)).toBe(text);
  });
});
