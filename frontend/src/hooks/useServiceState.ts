import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { appendLog, emptyLogList, lastEntry, logListFrom, type LogList } from "../logList";
import type { Entry, StatusInfo, TileInfo } from "../types";
import { useBridgeEvent } from "./useBridgeEvent";

export const initialStatus: StatusInfo = {
  running: false,
  connecting: false,
  localAddr: "localhost:8080",
  publicUrl: "",
  mapUrl: "",
  message: "未启动",
};

export const initialTiles: TileInfo = { total: 0, size: 0, maps: {}, loaded: false };

export interface ServiceState {
  status: StatusInfo;
  tiles: TileInfo;
  logs: LogList;
}

/** Tunnel status, base tile statistics and the live log, loaded once and kept current by events. */
export function useServiceState(): ServiceState {
  const [status, setStatus] = useState<StatusInfo>(initialStatus);
  const [tiles, setTiles] = useState<TileInfo>(initialTiles);
  const [logs, setLogs] = useState<LogList>(emptyLogList);
  const lastSeq = useRef(0);
  // Entries that arrived as events before the history answered; the history
  // may end before them, and they must not be lost when it replaces the list.
  const early = useRef<Entry[]>([]);
  const historyLoaded = useRef(false);
  // Records that an event set while the initial calls were out. An event is
  // sent on every change, so it is never older than what it replaces; the
  // answers may be (tiles:loaded, for one, comes only once).
  const statusSet = useRef(false);
  const tilesSet = useRef(false);

  useEffect(() => {
    let live = true;
    Promise.all([api.Status(), api.TileInfo(), api.GetLogs()]).then(
      ([statusInfo, tileInfo, history]) => {
        if (!live) return;
        const entries = Array.isArray(history) ? history : [];
        const historyEnd = entries.length > 0 ? entries[entries.length - 1].seq : 0;
        const newer = early.current.filter((entry) => entry.seq > historyEnd);
        const list = logListFrom([...entries, ...newer]);
        historyLoaded.current = true;
        early.current = [];
        lastSeq.current = lastEntry(list)?.seq ?? 0;
        if (!statusSet.current) setStatus(statusInfo);
        if (!tilesSet.current) setTiles(tileInfo);
        setLogs(list);
      },
      (error: unknown) => {
        if (!live) return;
        historyLoaded.current = true;
        early.current = [];
        console.error("初始化失败", error);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  useBridgeEvent("log:new", (entry) => {
    if (!entry || entry.seq <= lastSeq.current) return;
    lastSeq.current = entry.seq;
    if (!historyLoaded.current) early.current.push(entry);
    setLogs((list) => appendLog(list, entry));
  });
  useBridgeEvent("status:change", (info) => {
    statusSet.current = true;
    setStatus(info);
  });
  useBridgeEvent("tiles:loaded", (info) => {
    tilesSet.current = true;
    setTiles(info);
  });

  return { status, tiles, logs };
}
