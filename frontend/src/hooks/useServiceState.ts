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
        setStatus(statusInfo);
        setTiles(tileInfo);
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
  useBridgeEvent("status:change", (info) => setStatus(info));
  useBridgeEvent("tiles:loaded", (info) => setTiles(info));

  return { status, tiles, logs };
}
