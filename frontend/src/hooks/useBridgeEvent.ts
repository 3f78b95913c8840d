import { useEffect, useRef } from "react";
import type { EventName, Events } from "../api";
import { subscribe } from "../bridge";

/**
 * Listens to a back-end event while the calling component is shown. The
 * handler may change between renders without resubscribing.
 */
export function useBridgeEvent<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => subscribe(event, (payload) => latest.current(payload as Events[E])), [event]);
}
