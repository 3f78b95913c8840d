import type { DownloadProgress } from "../types";

export function downloadFigures(progress: DownloadProgress): string {
  const mbPerSecond = (progress.speed / 1024 / 1024).toFixed(2);
  return `${Math.round(progress.percent)}% · ${mbPerSecond} MB/s`;
}

export function fillWidth(percent: number): string {
  return `${Math.min(100, Math.max(0, percent || 0))}%`;
}

export function DownloadBar({ progress }: { progress: DownloadProgress }) {
  return (
    <div className="download-bar">
      <div className="download-head">
        <span>正在下载 cloudflared…</span>
        <span className="download-meta">{downloadFigures(progress)}</span>
      </div>
      <div className="download-track">
        <div className="download-fill" style={{ width: fillWidth(progress.percent) }} />
      </div>
      <div className="download-source">{progress.source}</div>
    </div>
  );
}
