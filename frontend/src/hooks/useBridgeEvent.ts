import { useEffect, useRef } from "react";
import { subscribe } from "../bridge";

/**
 * Listens to a back-end event while the calling component is shown. The
 * handler may change between renders without resubscribing.
 */
export function useBridgeEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => subscribe(event, (payload) => latest.current(payload as T)), [event]);
}
