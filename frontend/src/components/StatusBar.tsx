import type { StatusInfo } from "../types";

export function dotClass(status: StatusInfo): string {
  if (status.running) return "dot dot-run";
  if (status.connecting) return "dot dot-connect";
  return "dot dot-stop";
}

export function StatusBar({ status }: { status: StatusInfo }) {
  return (
    <header className="status-bar">
      <div className="brand">
        <span className="brand-title">Orlenta</span>
        <span className="brand-sub">Varkon Map Tile Server</span>
      </div>
      <div className="status">
        <span className={dotClass(status)} />
        <span className="status-text">{status.message}</span>
      </div>
    </header>
  );
}
