import { useRef, useState } from "react";
import { errorText } from "../format";

export interface AsyncAction {
  /** Starts the action; never rejects. */
  run: () => Promise<void>;
  /** True from the start of a run until it ends, for rendering. */
  running: boolean;
  /** The same, current even before the next render (for event handlers). */
  isRunning: () => boolean;
}

/**
 * A user action that calls the back end: whether it is running, and its
 * failure's text sent to the error bar. `onSettled` runs when it ends,
 * whatever the outcome.
 */
export function useAsyncAction(
  action: () => Promise<unknown>,
  onError: (text: string) => void,
  onSettled?: () => void,
): AsyncAction {
  const [running, setRunning] = useState(false);
  const runningNow = useRef(false);
  const run = async () => {
    runningNow.current = true;
    setRunning(true);
    try {
      await action();
    } catch (error) {
      onError(errorText(error));
    } finally {
      runningNow.current = false;
      setRunning(false);
      onSettled?.();
    }
  };
  return { run, running, isRunning: () => runningNow.current };
}
