import { api } from "../api";
import { useAsyncAction } from "../hooks/useAsyncAction";
import type { StatusInfo } from "../types";

interface Props {
  status: StatusInfo;
  onError: (text: string) => void;
}

export function ControlPanel({ status, onError }: Props) {
  const active = status.running || status.connecting;
  // The buttons follow status:change; the panel never refreshes the status itself.
  const start = useAsyncAction(api.Start, onError);
  const stop = useAsyncAction(api.Stop, onError);
  const openMap = useAsyncAction(async () => {
    if (status.mapUrl) await api.OpenExternal(status.mapUrl);
  }, onError);

  return (
    <section className="control-panel">
      <div className="buttons">
        <button type="button" className="btn btn-primary" disabled={active} onClick={start.run}>
          启动 Tunnel
        </button>
        <button type="button" className="btn" disabled={!active} onClick={stop.run}>
          停止
        </button>
        <button
          type="button"
          className="btn btn-ghost"
          disabled={!status.mapUrl}
          onClick={openMap.run}
        >
          打开地图
        </button>
      </div>
      <div className="addresses">
        <AddressRow label="地图地址" value={status.mapUrl || "—"} />
        <AddressRow label="瓦片服务" value={status.publicUrl || "—"} />
        <AddressRow label="本地服务" value={`http://${status.localAddr}`} />
      </div>
    </section>
  );
}

function AddressRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="addr-row">
      <span className="addr-label">{label}</span>
      <span className="addr-value">{value}</span>
    </div>
  );
}
