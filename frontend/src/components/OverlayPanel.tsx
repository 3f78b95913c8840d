import { useState } from "react";
import { api } from "../api";
import { formatBytes } from "../format";
import { useAsyncAction } from "../hooks/useAsyncAction";
import { useBridgeEvent } from "../hooks/useBridgeEvent";
import type { ImportProgress, ImportResult, OverlayInfo, TileInfo } from "../types";
import { ProgressRow } from "./ProgressRow";
import { MapList, StatTiles } from "./StatTiles";

const absent = "—";
const clearQuestion = "确定要清空覆盖层吗？导入的地图更新将被移除，恢复为内置数据。";

interface Props {
  overlay: OverlayInfo;
  tiles: TileInfo;
  onRefresh: () => void;
  onError: (text: string) => void;
}

export function OverlayPanel({ overlay, tiles, onRefresh, onError }: Props) {
  const [result, setResult] = useState<ImportResult | null>(null);
  const [progress, setProgress] = useState<ImportProgress | null>(null);

  const importPackage = useAsyncAction(
    async () => {
      setResult(null);
      setProgress(null);
      const answer = await api.ImportMapPackage();
      // All zero is how a cancelled file choice answers.
      if (answer && (answer.imported !== 0 || answer.skipped !== 0 || answer.failed !== 0)) {
        setResult(answer);
        onRefresh();
      }
    },
    onError,
    () => setProgress(null),
  );
  const importing = importPackage.running;

  useBridgeEvent("import:progress", (record) => {
    if (importPackage.isRunning()) setProgress(record);
  });

  const clearOverlay = useAsyncAction(async () => {
    if (!window.confirm(clearQuestion)) return;
    await api.ClearOverlay();
    setResult(null);
    onRefresh();
  }, onError);

  const openDataDir = useAsyncAction(api.OpenDataDir, onError);

  const baseMapCount = Object.keys(tiles.maps ?? {}).length;
  const overlayMapCount = Object.keys(overlay.maps ?? {}).length;

  return (
    <section className="panel overlay-panel">
      <h3 className="panel-title">地图资源</h3>
      <p className="overlay-hint">
        导入 zip 地图包即可新增或更新地图瓦片，无需重新安装程序。
        更新后的数据保存在本地数据目录，不影响内置的地图数据。
      </p>

      <h4 className="overlay-subtitle">基础地图数据</h4>
      <StatTiles
        stats={[
          { label: "瓦片总数", value: tiles.loaded ? String(tiles.total) : absent },
          { label: "占用空间", value: tiles.loaded ? formatBytes(tiles.size) : absent },
          { label: "地图数量", value: baseMapCount !== 0 ? String(baseMapCount) : absent },
        ]}
      />
      {!tiles.loaded && (
        <div className="overlay-warn">
          未找到基础地图数据文件（data/maps.dat）。请确认分发包完整。
        </div>
      )}

      <h4 className="overlay-subtitle">已导入的更新</h4>
      <StatTiles
        stats={[
          { label: "覆盖瓦片", value: overlay.enabled ? String(overlay.total) : absent },
          { label: "占用空间", value: overlay.enabled ? formatBytes(overlay.size) : absent },
          { label: "涉及地图", value: overlayMapCount !== 0 ? String(overlayMapCount) : absent },
        ]}
      />
      {overlay.enabled && <MapList maps={overlay.maps} className="overlay-maps" />}

      <div className="overlay-actions">
        <button
          type="button"
          className="btn btn-primary"
          disabled={importing}
          onClick={importPackage.run}
        >
          {importing ? "导入中…" : "导入地图包"}
        </button>
        <button type="button" className="btn btn-ghost" onClick={openDataDir.run}>
          打开数据目录
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-danger"
          disabled={!overlay.enabled}
          onClick={clearOverlay.run}
        >
          清空覆盖层
        </button>
      </div>

      {overlay.dataDir && <div className="overlay-dir">数据目录：{overlay.dataDir}</div>}

      {importing && progress && progress.total > 0 && (
        <ProgressRow done={progress.processed} total={progress.total} />
      )}

      {result && <ImportResultBox result={result} />}
    </section>
  );
}

function ImportResultBox({ result }: { result: ImportResult }) {
  return (
    <div className="overlay-result">
      <div className="overlay-result-line">
        导入成功 <b>{result.imported}</b> 张{result.skipped > 0 && `，跳过 ${result.skipped} 条`}
        {result.failed > 0 && `，失败 ${result.failed} 条`}
      </div>
      {result.maps && result.maps.length > 0 && (
        <div className="overlay-result-line">涉及地图：{result.maps.join("、")}</div>
      )}
      {result.details && result.details.length > 0 && (
        <ul className="overlay-details">
          {result.details.map((detail, index) => (
            <li key={index}>{detail}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
