import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installStandIn } from "../test/standIn";
import type { PreviewMap, TrafficHistory } from "../types";
import { PreviewTab } from "./PreviewTab";

// Which of the two drawing parts throws as it renders, as Leaflet or uPlot might.
const failing = vi.hoisted(() => ({ map: "", chart: false }));

vi.mock("./MapView", () => ({
  MapView: ({ map }: { map: PreviewMap }) => {
    if (map.name === failing.map) throw new Error("Leaflet 无法创建地图");
    return <div role="img" aria-label={`地图 ${map.name}`} />;
  },
}));
vi.mock("./TrafficChart", () => ({
  TrafficChart: () => {
    if (failing.chart) throw new Error("canvas 不可用");
    return <div role="img" aria-label="流量图" />;
  },
}));

const previewMap = (name: string): PreviewMap => ({
  name,
  baseTiles: 10,
  overlayTiles: 0,
  minzoom: 0,
  maxzoom: 4,
  bounds: [-180, -85.05, 180, 85.05],
  center: [0, 0, 0],
});
const history: TrafficHistory = {
  samples: [{ time: 1000, requests: 3, bytes: 300 }],
  totals: { requests: 3, bytes: 300, notModified: 0, notFound: 0 },
  top: [{ map: "city", requests: 3, bytes: 300 }],
};

function renderTab() {
  installStandIn({ PreviewMaps: [previewMap("city"), previewMap("demo")], WatchTraffic: history });
  // React reports each caught error on the console; the page is what is tested.
  vi.spyOn(console, "error").mockImplementation(() => {});
  render(<PreviewTab onError={vi.fn()} />);
}

describe("a drawing part that throws", () => {
  it.each([
    {
      part: "the map",
      fails: { map: "city", chart: false },
      message: "地图预览出错：Leaflet 无法创建地图",
      still: "流量图",
    },
    {
      part: "the chart",
      fails: { map: "", chart: true },
      message: "流量图出错：canvas 不可用",
      still: "地图 city",
    },
  ])("shows its message in place of $part, and the rest of the page works", async (c) => {
    Object.assign(failing, c.fails);
    renderTab();
    expect((await screen.findByRole("alert")).textContent).toBe(c.message);
    expect(screen.getByRole("img", { name: c.still })).toBeTruthy();
    // The traffic figures and the map choice still answer.
    await waitFor(() => expect(screen.getByText("请求最多的地图")).toBeTruthy());
    const top = screen.getByRole("list");
    expect(within(top).getByText("city")).toBeTruthy();
    const select = screen.getByRole("combobox");
    await waitFor(() => expect(within(select).getAllByRole("option")).toHaveLength(2));
  });

  it("tries the map again when another one is chosen", async () => {
    Object.assign(failing, { map: "city", chart: false });
    renderTab();
    expect((await screen.findByRole("alert")).textContent).toBe(
      "地图预览出错：Leaflet 无法创建地图",
    );
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "demo" } });
    expect(await screen.findByRole("img", { name: "地图 demo" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
