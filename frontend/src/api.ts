// The contract between the page and the back end: every bound operation with
// its arguments and result, as the shell's binding table declares them, and
// every event with its payload. Components use these, never a name in a string.
import { call } from "./bridge";
import type {
  DownloadProgress,
  Entry,
  ImportProgress,
  ImportResult,
  OverlayInfo,
  OverlayTiles,
  PreviewMap,
  RemoteCheckResult,
  RemoteMapInfo,
  RemoteProgress,
  StatusInfo,
  TileInfo,
  TrafficEvent,
  TrafficHistory,
} from "./types";

/** The bound operations. Those without a result answer null. */
export const api = {
  Start: () => call<null>("Start"),
  Stop: () => call<null>("Stop"),
  Status: () => call<StatusInfo>("Status"),
  TileInfo: () => call<TileInfo>("TileInfo"),
  GetLogs: () => call<Entry[]>("GetLogs"),
  OpenExternal: (address: string) => call<null>("OpenExternal", address),
  OverlayInfo: () => call<OverlayInfo>("OverlayInfo"),
  ImportMapPackage: () => call<ImportResult>("ImportMapPackage"),
  ClearOverlay: () => call<null>("ClearOverlay"),
  OpenDataDir: () => call<null>("OpenDataDir"),
  RemoteMaps: () => call<RemoteMapInfo[]>("RemoteMaps"),
  CheckRemote: (baseUrl: string, mapName: string) =>
    call<RemoteCheckResult>("CheckRemote", baseUrl, mapName),
  ApplyRemote: (baseUrl: string, mapName: string, force: boolean) =>
    call<ImportResult>("ApplyRemote", baseUrl, mapName, force),
  PreviewMaps: () => call<PreviewMap[]>("PreviewMaps"),
  OverlayTiles: (mapName: string, zoom: number) =>
    call<OverlayTiles>("OverlayTiles", mapName, zoom),
  /** Starts or renews a 10-second watch of the traffic events; answers the last five minutes. */
  WatchTraffic: () => call<TrafficHistory>("WatchTraffic"),
} as const;

/** The events the back end sends, by name, with their payloads. */
export interface Events {
  "log:new": Entry;
  "status:change": StatusInfo;
  "tiles:loaded": TileInfo;
  "download:progress": DownloadProgress;
  "import:progress": ImportProgress;
  "remote:progress": RemoteProgress;
  "traffic:sample": TrafficEvent;
  /** The overlay changed (an import, a clear, a remote update): what the stores hold now. */
  "tiles:changed": OverlayInfo;
}

export type EventName = keyof Events;

/** Every event name, at run time: the contract test holds it against the back end's table. */
export const eventNames = Object.keys({
  "log:new": 0,
  "status:change": 0,
  "tiles:loaded": 0,
  "download:progress": 0,
  "import:progress": 0,
  "remote:progress": 0,
  "traffic:sample": 0,
  "tiles:changed": 0,
} satisfies Record<EventName, 0>) as EventName[];
