import { useCallback, useEffect, useState } from "react";
import { api } from "../api";
import { defaultRemoteUrl, lastRemoteUrl } from "../bridge";
import { useBridgeEvent } from "../hooks/useBridgeEvent";
import { useServiceState } from "../hooks/useServiceState";
import type { DownloadProgress, OverlayInfo } from "../types";
import { ControlPanel } from "./ControlPanel";
import { DownloadBar } from "./DownloadBar";
import { ErrorBar } from "./ErrorBar";
import { LogPanel } from "./LogPanel";
import { OverlayPanel } from "./OverlayPanel";
import { PreviewTab } from "./PreviewTab";
import { RemotePanel } from "./RemotePanel";
import { StatusBar } from "./StatusBar";
import { TabStrip, type TabKey } from "./TabStrip";
import { TileInfoPanel } from "./TileInfoPanel";

export const initialOverlay: OverlayInfo = {
  enabled: false,
  total: 0,
  size: 0,
  maps: {},
  dataDir: "",
};

export function PageRoot() {
  const { status, tiles, logs } = useServiceState();
  const [errorText, setErrorText] = useState("");
  const [download, setDownload] = useState<DownloadProgress | null>(null);
  const [activeTab, setActiveTab] = useState<TabKey>("service");
  const [overlay, setOverlay] = useState<OverlayInfo>(initialOverlay);
  const [defaultUrl] = useState(defaultRemoteUrl);
  // The address last checked outlives the tab (held here) and the program (the
  // back end hands it over at start).
  const [remoteUrl, setRemoteUrl] = useState(() => lastRemoteUrl() || defaultRemoteUrl());

  const refreshOverlay = useCallback(() => {
    api
      .OverlayInfo()
      .then(setOverlay, (error: unknown) => console.error("获取覆盖层状态失败", error));
  }, []);

  useEffect(refreshOverlay, [refreshOverlay]);
  useBridgeEvent("download:progress", (record) => setDownload(record));

  const clearError = useCallback(() => setErrorText(""), []);

  return (
    <div className="app">
      <StatusBar status={status} />
      <TabStrip active={activeTab} onSelect={setActiveTab}>
        {activeTab === "service" ? (
          <>
            <ControlPanel status={status} onError={setErrorText} />
            <div className="content">
              <TileInfoPanel tiles={tiles} />
              <LogPanel logs={logs} />
            </div>
          </>
        ) : activeTab === "preview" ? (
          <PreviewTab onError={setErrorText} />
        ) : (
          <div className="resource-grid">
            <OverlayPanel
              overlay={overlay}
              tiles={tiles}
              onRefresh={refreshOverlay}
              onError={setErrorText}
            />
            <RemotePanel
              defaultUrl={defaultUrl}
              initialUrl={remoteUrl}
              onChecked={setRemoteUrl}
              onRefresh={refreshOverlay}
              onError={setErrorText}
            />
          </div>
        )}
      </TabStrip>
      <ErrorBar text={errorText} onClear={clearError} />
      {download && <DownloadBar progress={download} />}
    </div>
  );
}
