// Records exchanged with the back end, with their JSON keys.

export interface StatusInfo {
  running: boolean;
  connecting: boolean;
  localAddr: string;
  publicUrl: string;
  mapUrl: string;
  message: string;
}

export type MapCounts = Record<string, number>;

export interface TileInfo {
  total: number;
  size: number;
  maps: MapCounts | null;
  loaded: boolean;
}

export interface Entry {
  seq: number;
  time: string;
  level: string;
  message: string;
}

export interface DownloadProgress {
  source: string;
  percent: number;
  current?: number;
  total?: number;
  speed: number;
  finished?: boolean;
}

export interface OverlayInfo {
  enabled: boolean;
  total: number;
  size: number;
  maps: MapCounts | null;
  dataDir: string;
}

export interface ImportResult {
  imported: number;
  skipped: number;
  failed: number;
  maps: string[] | null;
  bytes?: number;
  details: string[] | null;
}

export interface ImportProgress {
  processed: number;
  total: number;
}

export interface RemoteMapInfo {
  name: string;
  tiles: number;
}

export interface RemoteCheckResult {
  baseUrl?: string;
  mapName: string;
  total?: number;
  updatable: number;
  unchanged: number;
  notFound: number;
  failed: number;
  bytes: number;
  firstRun: boolean;
  checkedAt?: string;
}

export interface RemoteProgress {
  done: number;
  total: number;
  bytes?: number;
}

/** Where a map's tiles lie: its zoom range, bounds and the view to open on. */
export interface MapSummary {
  minzoom: number;
  maxzoom: number;
  /** [west, south, east, north] in degrees. */
  bounds: [number, number, number, number];
  /** [longitude, latitude, zoom]. */
  center: [number, number, number];
}

/** One map the preview offers: its tiles in each store and where they lie. */
export interface PreviewMap extends MapSummary {
  name: string;
  baseTiles: number;
  overlayTiles: number;
}

/** The overlay's tiles of one map at one zoom, as [x, y] pairs. */
export interface OverlayTiles {
  tiles: [number, number][];
  /** More tiles than are sent; the outline shows only those. */
  truncated: boolean;
}

/** What the endpoint answered in one second; time in ms since the epoch. */
export interface TrafficSample {
  time: number;
  requests: number;
  bytes: number;
}

export interface TrafficTotals {
  requests: number;
  bytes: number;
  notModified: number;
  notFound: number;
}

export interface TrafficMap {
  map: string;
  requests: number;
  bytes: number;
}

export interface TrafficHistory {
  samples: TrafficSample[];
  totals: TrafficTotals;
  top: TrafficMap[];
}

export interface TrafficEvent {
  sample: TrafficSample;
  totals: TrafficTotals;
  top: TrafficMap[];
}
