import { formatBytes } from "../format";
import { useTraffic } from "../hooks/useTraffic";
import { currentRate, shareText } from "../preview";
import { ErrorBoundary } from "./ErrorBoundary";
import { StatTiles } from "./StatTiles";
import { TrafficChart } from "./TrafficChart";

/** What the tile endpoint serves: requests per second, totals since start, the busiest maps. */
export function TrafficPanel() {
  const { samples, totals, top } = useTraffic();
  return (
    <section className="panel traffic-panel">
      <h3 className="panel-title">
        服务流量 <span className="traffic-rate">{currentRate(samples)} 请求/秒</span>
      </h3>
      <ErrorBoundary
        fallback={(text) => (
          <div className="traffic-empty" role="alert">
            流量图出错：{text}
          </div>
        )}
      >
        <TrafficChart samples={samples} />
      </ErrorBoundary>
      <StatTiles
        stats={[
          { label: "请求总数", value: String(totals.requests) },
          { label: "已发送", value: formatBytes(totals.bytes) },
          { label: "304 占比", value: shareText(totals.notModified, totals.requests) },
          { label: "404 占比", value: shareText(totals.notFound, totals.requests) },
        ]}
      />
      <h4 className="overlay-subtitle">请求最多的地图</h4>
      {top.length === 0 ? (
        <div className="traffic-empty">启动 Tunnel 后，这里显示各地图的请求数</div>
      ) : (
        <ol className="traffic-top">
          {top.map((entry) => (
            <li key={entry.map}>
              <span className="traffic-map">{entry.map}</span>
              <span className="traffic-figure">
                {entry.requests} 次 · {formatBytes(entry.bytes)}
              </span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
