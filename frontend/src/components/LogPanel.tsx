import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { CHUNK_SIZE, type LogList } from "../logList";
import type { Entry } from "../types";

/** Content below the visible part, in pixels, from which the panel stops following. */
export const FOLLOW_SLACK = 24;

export function LogPanel({ logs }: { logs: LogList }) {
  const [following, setFollowing] = useState(true);
  const box = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const el = box.current;
    if (following && el) el.scrollTop = el.scrollHeight;
  }, [logs, following]);

  // The box shrinks when a bar appears below the tabs or the window gets
  // smaller; a following panel keeps showing the newest line then as well.
  const followingNow = useRef(following);
  useLayoutEffect(() => {
    followingNow.current = following;
  }, [following]);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (followingNow.current) el.scrollTop = el.scrollHeight;
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const onScroll = useCallback(() => {
    const el = box.current;
    if (!el) return;
    setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_SLACK);
  }, []);

  return (
    <section className="panel log-panel">
      <h3 className="panel-title">
        <span>实时日志</span>
        {!following && (
          <button type="button" className="log-jump" onClick={() => setFollowing(true)}>
            回到底部
          </button>
        )}
      </h3>
      <div className="log-box" ref={box} onScroll={onScroll} data-testid="log-box">
        {logs.length === 0 ? (
          <div className="log-empty">暂无日志</div>
        ) : (
          <>
            <FullChunks chunks={logs.chunks} />
            <LogChunk entries={logs.tail} first={logs.chunks.length * CHUNK_SIZE} full={false} />
          </>
        )}
      </div>
    </section>
  );
}

// Re-renders only when a chunk fills up; each full chunk then bails out on identity.
const FullChunks = memo(function FullChunks({ chunks }: { chunks: readonly (readonly Entry[])[] }) {
  return chunks.map((entries, index) => (
    <LogChunk key={index} entries={entries} first={index * CHUNK_SIZE} full={true} />
  ));
});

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
