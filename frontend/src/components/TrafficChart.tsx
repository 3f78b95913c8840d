import { useEffect, useRef } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { chartData, historySeconds } from "../preview";
import type { TrafficSample } from "../types";

const height = 140;

/** Requests per second over the last five minutes. */
export function TrafficChart({ samples }: { samples: TrafficSample[] }) {
  const holder = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);

  useEffect(() => {
    const element = holder.current;
    if (!element) return;
    const axis = {
      stroke: "#8b93a3",
      grid: { stroke: "#262b36", width: 1 },
      ticks: { show: false },
    };
    const chart = new uPlot(
      {
        width: Math.max(element.clientWidth, 200),
        height,
        legend: { show: false },
        cursor: { show: false },
        scales: {
          // Always the last five minutes, so the line moves on as samples arrive.
          x: { time: true, range: (_u, _min, max) => [max - historySeconds, max] },
          y: { range: (_u, _min, max) => [0, Math.max(1, max)] },
        },
        axes: [axis, { ...axis, size: 44 }],
        series: [
          {},
          { label: "请求/秒", stroke: "#4c8dff", fill: "rgba(76, 141, 255, 0.15)", width: 1.5 },
        ],
      },
      [[], []],
      element,
    );
    plot.current = chart;
    const resize = new ResizeObserver(() =>
      chart.setSize({ width: Math.max(element.clientWidth, 200), height }),
    );
    resize.observe(element);
    return () => {
      resize.disconnect();
      plot.current = null;
      chart.destroy();
    };
  }, []);

  useEffect(() => {
    plot.current?.setData(chartData(samples));
  }, [samples]);

  return <div className="traffic-chart" ref={holder} data-points={samples.length} />;
}
