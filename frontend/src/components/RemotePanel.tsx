import { useEffect, useState } from "react";
import { api } from "../api";
import { formatBytes } from "../format";
import { useAsyncAction } from "../hooks/useAsyncAction";
import { useBridgeEvent } from "../hooks/useBridgeEvent";
import type { RemoteCheckResult, RemoteMapInfo, RemoteProgress } from "../types";
import { ProgressRow } from "./ProgressRow";

interface Props {
  defaultUrl: string;
  /** The address to show first: the one last checked, else the default. */
  initialUrl?: string;
  /** Told each address a check is started with. */
  onChecked?: (url: string) => void;
  onRefresh: () => void;
  onError: (text: string) => void;
}

export function RemotePanel({ defaultUrl, initialUrl, onChecked, onRefresh, onError }: Props) {
  const [maps, setMaps] = useState<RemoteMapInfo[]>([]);
  const [serverUrl, setServerUrl] = useState(initialUrl ?? defaultUrl);
  const [mapName, setMapName] = useState("");
  const [force, setForce] = useState(false);
  const [result, setResult] = useState<RemoteCheckResult | null>(null);
  const [progress, setProgress] = useState<RemoteProgress | null>(null);

  useEffect(() => {
    let live = true;
    api.RemoteMaps().then(
      (list) => {
        if (!live) return;
        const entries = Array.isArray(list) ? list : [];
        setMaps(entries);
        if (entries.length > 0) setMapName((chosen) => chosen || entries[0].name);
      },
      (error: unknown) => {
        if (live) console.error("获取地图列表失败", error);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  useBridgeEvent("remote:progress", (record) => setProgress(record));

  const clearProgress = () => setProgress(null);
  const check = useAsyncAction(
    async () => {
      setResult(null);
      setProgress(null);
      onChecked?.(serverUrl);
      setResult(await api.CheckRemote(serverUrl, mapName));
    },
    onError,
    clearProgress,
  );
  const apply = useAsyncAction(
    async () => {
      setProgress(null);
      await api.ApplyRemote(serverUrl, mapName, force);
      onRefresh();
      // Show what is left to do, not what the download did.
      setResult(await api.CheckRemote(serverUrl, mapName));
    },
    onError,
    clearProgress,
  );
  const checking = check.running;
  const applying = apply.running;
  const busy = checking || applying;

  const chosen = maps.find((map) => map.name === mapName);

  return (
    <section className="panel remote-panel">
      <h3 className="panel-title">从远端更新</h3>
      <p className="overlay-hint">
        从地图瓦片服务器按需拉取更新。首次使用建议先选择单张地图 ——
        远端与本地一致时不会下载任何数据。
      </p>

      <div className="remote-form">
        <label className="remote-field">
          <span className="remote-label">服务器地址</span>
          <input
            type="text"
            className="remote-input"
            value={serverUrl}
            placeholder={defaultUrl}
            spellCheck={false}
            disabled={busy}
            onChange={(event) => setServerUrl(event.target.value)}
          />
        </label>
        <label className="remote-field">
          <span className="remote-label">地图</span>
          <select
            className="remote-select"
            value={mapName}
            disabled={busy}
            onChange={(event) => setMapName(event.target.value)}
          >
            {maps.map((map) => (
              <option key={map.name} value={map.name}>
                {`${map.name}（${map.tiles} 张）`}
              </option>
            ))}
          </select>
        </label>
      </div>

      <label className="remote-check">
        <input
          type="checkbox"
          checked={force}
          disabled={busy}
          onChange={(event) => setForce(event.target.checked)}
        />
        强制重新下载（忽略本地版本，整张重拉）
      </label>

      <div className="overlay-actions">
        <button type="button" className="btn" disabled={busy || !mapName} onClick={check.run}>
          {checking ? "检查中…" : "检查更新"}
        </button>
        <button
          type="button"
          className="btn btn-primary"
          disabled={busy || !mapName || !result || result.updatable === 0}
          onClick={apply.run}
        >
          {applying ? "下载中…" : "下载更新"}
        </button>
      </div>

      {progress && <ProgressRow done={progress.done} total={progress.total} />}

      {result && <CheckResultBox result={result} />}

      {chosen && (
        <div className="overlay-dir">
          {chosen.name}：{chosen.tiles} 张瓦片
        </div>
      )}
    </section>
  );
}

function CheckResultBox({ result }: { result: RemoteCheckResult }) {
  return (
    <div className="overlay-result">
      <div className="overlay-result-line">
        {result.mapName || "全部"} —— 可更新 <b>{result.updatable}</b> 张
        {result.unchanged > 0 && `，未变化 ${result.unchanged} 张`}
        {result.notFound > 0 && `，远端缺失 ${result.notFound} 张`}
        {result.failed > 0 && `，失败 ${result.failed} 张`}
      </div>
      {result.bytes > 0 && (
        <div className="overlay-result-line">预计下载：{formatBytes(result.bytes)}</div>
      )}
      {result.firstRun && (
        <div className="overlay-result-line">
          首次检查 —— 已按文件大小比对，后续将使用 ETag 精确比对。
        </div>
      )}
      {result.updatable === 0 && (
        <div className="overlay-result-line">远端与本地一致，无需下载。</div>
      )}
    </div>
  );
}
