import { fillWidth } from "./DownloadBar";

/** A track with its fill and a "done / total" figure; an empty fill when the total is not known. */
export function ProgressRow({ done, total }: { done: number; total: number }) {
  const percent = total > 0 ? (done / total) * 100 : 0;
  return (
    <div className="overlay-progress">
      <div className="overlay-progress-track">
        <div className="overlay-progress-fill" style={{ width: fillWidth(percent) }} />
      </div>
      <span className="overlay-progress-text">
        {done} / {total}
      </span>
    </div>
  );
}
