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
