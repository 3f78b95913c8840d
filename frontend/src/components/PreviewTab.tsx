import { useCallback, useEffect, useState } from "react";
import { api } from "../api";
import { errorText } from "../format";
import { useBridgeEvent } from "../hooks/useBridgeEvent";
import type { PreviewMap } from "../types";
import { ErrorBoundary } from "./ErrorBoundary";
import { MapView } from "./MapView";
import { TrafficPanel } from "./TrafficPanel";

interface Props {
  onError: (text: string) => void;
}

/** The "地图预览" tab: the chosen map on a slippy map, and the endpoint's traffic beside it. */
export function PreviewTab({ onError }: Props) {
  const [maps, setMaps] = useState<PreviewMap[] | null>(null);
  const [chosen, setChosen] = useState("");
  const [revision, setRevision] = useState(() => Date.now());
  const [showOverlay, setShowOverlay] = useState(false);
  const [showLabels, setShowLabels] = useState(false);

  const refresh = useCallback(() => {
    api.PreviewMaps().then(
      (answer) => {
        setMaps(answer);
        setRevision(Date.now());
        setChosen((current) =>
          answer.some((map) => map.name === current) ? current : (answer[0]?.name ?? ""),
        );
      },
      (error: unknown) => onError(errorText(error)),
    );
  }, [onError]);

  useEffect(refresh, [refresh]);
  // An import, a clear or a remote update changes what the stores hold.
  useBridgeEvent("tiles:changed", refresh);
  useBridgeEvent("tiles:loaded", refresh);

  const map = maps?.find((entry) => entry.name === chosen);

  return (
    <div className="preview-grid">
      <section className="panel preview-panel">
        <div className="preview-controls">
          <label className="remote-field preview-field">
            <span className="remote-label">地图</span>
            <select
              className="remote-select"
              value={chosen}
              disabled={!maps || maps.length === 0}
              onChange={(event) => setChosen(event.target.value)}
            >
              {(maps ?? []).map((entry) => (
                <option key={entry.name} value={entry.name}>
                  {mapOptionText(entry)}
                </option>
              ))}
            </select>
          </label>
          <Switch label="覆盖层" checked={showOverlay} onChange={setShowOverlay} />
          <Switch label="瓦片坐标" checked={showLabels} onChange={setShowLabels} />
        </div>
        {map ? (
          <ErrorBoundary
            key={`${map.name}@${revision}`}
            fallback={(text) => (
              <div className="preview-empty" role="alert">
                地图预览出错：{text}
              </div>
            )}
          >
            <MapView
              map={map}
              revision={revision}
              showOverlay={showOverlay}
              showLabels={showLabels}
              onError={onError}
            />
          </ErrorBoundary>
        ) : (
          <div className="preview-empty">{maps ? "还没有可预览的地图" : "正在读取地图…"}</div>
        )}
      </section>
      <TrafficPanel />
    </div>
  );
}

function Switch(props: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="remote-check preview-switch">
      <input
        type="checkbox"
        checked={props.checked}
        onChange={(event) => props.onChange(event.target.checked)}
      />
      {props.label}
    </label>
  );
}

/** "name（N 张，覆盖 M 张）" as the selector lists a map. */
export function mapOptionText(map: PreviewMap): string {
  const overlay = map.overlayTiles > 0 ? `，覆盖 ${map.overlayTiles} 张` : "";
  return `${map.name}（${map.baseTiles} 张${overlay}）`;
}
