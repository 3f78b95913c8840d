import { describe, expect, it } from "vitest";
import {
  appendSample,
  chartData,
  historySeconds,
  outlineSet,
  shareText,
  tileUrlTemplate,
  viewOfSummary,
} from "./preview";
import type { MapSummary, TrafficSample } from "./types";

describe("view of a map summary", () => {
  const summary = (patch: Partial<MapSummary>): MapSummary => ({
    minzoom: 0,
    maxzoom: 4,
    bounds: [-180, -85.0511, 180, 85.0511],
    center: [0, 0, 0],
    ...patch,
  });

  it.each([
    ["the demo map", summary({}), { center: [0, 0], zoom: 0, minZoom: 0, maxZoom: 4 }],
    [
      "a city at zoom 12 to 18",
      summary({
        minzoom: 12,
        maxzoom: 18,
        bounds: [116.3, 39.8, 116.5, 40],
        center: [116.4, 39.9, 12],
      }),
      { center: [39.9, 116.4], zoom: 12, minZoom: 12, maxZoom: 18 },
    ],
    [
      "a centre zoom outside the range",
      summary({ minzoom: 3, maxzoom: 5, center: [10, 20, 9] }),
      { center: [20, 10], zoom: 5, minZoom: 3, maxZoom: 5 },
    ],
    [
      "a range upside down and out of the square",
      summary({ minzoom: 7, maxzoom: 2, center: [200, 89, 1], bounds: [-200, -90, 200, 90] }),
      { center: [85.0511287798, 180], zoom: 7, minZoom: 7, maxZoom: 7 },
    ],
  ])("%s", (_, input, expected) => {
    const view = viewOfSummary(input);
    expect({
      center: view.center,
      zoom: view.zoom,
      minZoom: view.minZoom,
      maxZoom: view.maxZoom,
    }).toEqual(expected);
    const [[south, west], [north, east]] = view.bounds;
    expect(south).toBeGreaterThanOrEqual(-85.0511287798);
    expect(north).toBeLessThanOrEqual(85.0511287798);
    expect(west).toBeGreaterThanOrEqual(-180);
    expect(east).toBeLessThanOrEqual(180);
  });

  it("bounds are [[south, west], [north, east]] for Leaflet", () => {
    const view = viewOfSummary(summary({ bounds: [100, 20, 110, 30] }));
    expect(view.bounds).toEqual([
      [20, 100],
      [30, 110],
    ]);
  });
});

describe("tile addresses", () => {
  it("escape the map name and carry the revision", () => {
    expect(tileUrlTemplate("demo", 7)).toBe("/tiles/demo/{z}/{x}/{y}.webp?r=7");
    expect(tileUrlTemplate("城市 地图/../x?", 1)).toBe(
      "/tiles/%E5%9F%8E%E5%B8%82%20%E5%9C%B0%E5%9B%BE%2F..%2Fx%3F/{z}/{x}/{y}.webp?r=1",
    );
  });

  it("outline sets hold x/y of one zoom", () => {
    const set = outlineSet([
      [1, 2],
      [3, 4],
    ]);
    expect(set.has("1/2")).toBe(true);
    expect(set.has("2/1")).toBe(false);
    expect(set.size).toBe(2);
  });
});

describe("traffic figures", () => {
  const sample = (time: number, requests = 1): TrafficSample => ({
    time,
    requests,
    bytes: requests * 10,
  });

  it("keep the last five minutes, oldest first", () => {
    let samples: TrafficSample[] = [];
    for (let t = 1; t <= historySeconds + 20; t += 1)
      samples = appendSample(samples, sample(t * 1000, t));
    expect(samples).toHaveLength(historySeconds);
    expect(samples[0].time).toBe(21_000);
    expect(samples[samples.length - 1].time).toBe((historySeconds + 20) * 1000);
  });

  it("do not change the history they were given", () => {
    const before = [sample(1000)];
    const after = appendSample(before, sample(2000));
    expect(before).toHaveLength(1);
    expect(after).toHaveLength(2);
  });

  it("chart seconds against requests", () => {
    expect(chartData([sample(1000, 5), sample(2000, 7)])).toEqual([
      [1, 2],
      [5, 7],
    ]);
  });

  it.each([
    [0, 0, "—"],
    [0, 10, "0.0%"],
    [1, 3, "33.3%"],
    [2, 3, "66.7%"],
    [10, 10, "100.0%"],
  ])("share %i of %i is %s", (part, total, text) => {
    expect(shareText(part, total)).toBe(text);
  });
});
