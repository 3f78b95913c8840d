import { useEffect, useState } from "react";
import { api } from "../api";
import { subscribe } from "../bridge";
import { appendSample, emptyHistory } from "../preview";
import type { TrafficEvent, TrafficHistory } from "../types";

/** The back end sends traffic only while a watch lease (10 s) runs; renewed well before it ends. */
export const watchRenewMs = 5000;

/**
 * The endpoint's traffic while the calling component is shown: the last five
 * minutes, then one sample a second. Leaving ends the watch, so the back end
 * stops sending within seconds.
 */
export function useTraffic(): TrafficHistory {
  const [history, setHistory] = useState<TrafficHistory>(emptyHistory);
  useEffect(() => {
    let live = true;
    let started = false;
    const unsubscribe = subscribe("traffic:sample", (payload) => {
      const event = payload as TrafficEvent;
      setHistory((current) => ({
        samples: appendSample(current.samples, event.sample),
        totals: event.totals,
        top: event.top,
      }));
    });
    const watch = () => {
      api.WatchTraffic().then(
        (answer) => {
          // The first answer is the history; later ones only renew the lease.
          if (!live || started) return;
          started = true;
          setHistory(answer);
        },
        (error: unknown) => console.error("获取流量统计失败", error),
      );
    };
    watch();
    const timer = window.setInterval(watch, watchRenewMs);
    return () => {
      live = false;
      window.clearInterval(timer);
      unsubscribe();
    };
  }, []);
  return history;
}
