import { memo } from "react";
import { useLogScroll } from "../hooks/useLogScroll";
import { CHUNK_SIZE, type LogList } from "../logList";
import type { Entry } from "../types";

export function LogPanel({ logs }: { logs: LogList }) {
  const { box, following, follow, onScroll } = useLogScroll(logs);
  // One list, keyed by position: when the last chunk fills up it keeps its
  // element and its rows, and the next chunk starts as a new element.
  const chunks = [...logs.chunks, logs.tail];

  return (
    <section className="panel log-panel">
      <h3 className="panel-title">
        <span>实时日志</span>
        {!following && (
          <button type="button" className="log-jump" onClick={follow}>
            回到底部
          </button>
        )}
      </h3>
      <div className="log-box" ref={box} onScroll={onScroll} data-testid="log-box">
        {logs.length === 0 ? (
          <div className="log-empty">暂无日志</div>
        ) : (
          chunks.map((entries, index) => (
            <LogChunk
              key={index}
              entries={entries}
              first={index * CHUNK_SIZE}
              full={index < logs.chunks.length}
            />
          ))
        )}
      </div>
    </section>
  );
}

interface ChunkProps {
  entries: readonly Entry[];
  first: number;
  full: boolean;
}

// Full chunks skip layout and paint while off screen, which keeps a log of
// many thousands of lines as quick to scroll and append to as a short one.
const LogChunk = memo(function LogChunk({ entries, first, full }: ChunkProps) {
  return (
    <div className={full ? "log-chunk log-chunk-full" : "log-chunk"}>
      {entries.map((entry, index) => (
        <LogLine key={entry.seq !== 0 ? `s${entry.seq}` : `p${first + index}`} entry={entry} />
      ))}
    </div>
  );
});

const LogLine = memo(function LogLine({ entry }: { entry: Entry }) {
  return (
    <div className={`log-line log-${entry.level}`}>
      <span className="log-time">{entry.time}</span>
      <span className="log-text">{entry.message}</span>
    </div>
  );
});
