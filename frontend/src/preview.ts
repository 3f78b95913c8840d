// The preview tab's rules, apart from Leaflet and React: which view a map
// opens on, the tile addresses, and the traffic figures as the tab shows them.
import type { MapSummary, TrafficHistory, TrafficSample, TrafficTotals } from "./types";

/** Leaflet's view: centre as [lat, lng], zoom and the zoom range. */
export interface MapView {
  center: [number, number];
  zoom: number;
  minZoom: number;
  maxZoom: number;
  /** [[south, west], [north, east]]: the tiles' extent, for fitting and bounding. */
  bounds: [[number, number], [number, number]];
}

const webMercatorLimit = 85.0511287798;

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), high);
}

/**
 * The view a map opens on: its summary's centre and zoom, held inside its
 * zoom range and the Web Mercator square (a summary is only as sane as the
 * keys it was made from).
 */
export function viewOfSummary(summary: MapSummary): MapView {
  const minZoom = clamp(Math.floor(summary.minzoom), 0, 30);
  const maxZoom = clamp(Math.floor(summary.maxzoom), minZoom, 30);
  const [west, south, east, north] = summary.bounds;
  const [lng, lat, zoom] = summary.center;
  return {
    center: [clamp(lat, -webMercatorLimit, webMercatorLimit), clamp(lng, -180, 180)],
    zoom: clamp(Math.round(zoom), minZoom, maxZoom),
    minZoom,
    maxZoom,
    bounds: [
      [clamp(south, -webMercatorLimit, webMercatorLimit), clamp(west, -180, 180)],
      [clamp(north, -webMercatorLimit, webMercatorLimit), clamp(east, -180, 180)],
    ],
  };
}

/**
 * The shell's tile route for a map, as a Leaflet URL template. `revision`
 * changes when the stores change, so the view never shows a cached tile of
 * an earlier generation.
 */
export function tileUrlTemplate(map: string, revision: number): string {
  return `/tiles/${encodeURIComponent(map)}/{z}/{x}/{y}.webp?r=${revision}`;
}

/** The label the "瓦片坐标" switch draws on a tile. */
export function tileLabel(z: number, x: number, y: number): string {
  return `${z}/${x}/${y}`;
}

/** The key of a tile in an outline set of one zoom. */
export function tileKey(x: number, y: number): string {
  return `${x}/${y}`;
}

/** The overlay's tiles of one zoom as a set of tileKey. */
export function outlineSet(tiles: [number, number][]): Set<string> {
  return new Set(tiles.map(([x, y]) => tileKey(x, y)));
}

export const historySeconds = 300;

/** The history with one more sample, the oldest dropped past five minutes. */
export function appendSample(samples: TrafficSample[], sample: TrafficSample): TrafficSample[] {
  const next =
    samples.length >= historySeconds
      ? samples.slice(samples.length - historySeconds + 1)
      : samples.slice();
  next.push(sample);
  return next;
}

/** uPlot's data: seconds since the epoch and requests per second. */
export function chartData(samples: TrafficSample[]): [number[], number[]] {
  return [samples.map((s) => s.time / 1000), samples.map((s) => s.requests)];
}

/** A share of all requests as a percentage with one decimal; "—" before any request. */
export function shareText(part: number, total: number): string {
  if (total <= 0) return "—";
  return `${((part * 100) / total).toFixed(1)}%`;
}

/** Requests per second of the latest sample; 0 without one. */
export function currentRate(samples: TrafficSample[]): number {
  return samples.length === 0 ? 0 : samples[samples.length - 1].requests;
}

export const emptyTotals: TrafficTotals = { requests: 0, bytes: 0, notModified: 0, notFound: 0 };

export const emptyHistory: TrafficHistory = { samples: [], totals: emptyTotals, top: [] };
