import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { EventHandler, OrlentaBridge } from "../bridge";

type Answer = unknown | ((...args: unknown[]) => unknown);

/**
 * A stand-in for the shell's bridge. Answers come from `answers` (a value, or a
 * function of the call's arguments that may throw or return a promise);
 * an operation without an answer resolves with null.
 */
export function installStandIn(
  answers: Record<string, Answer> = {},
  defaultRemoteUrl = "https://remote.test/maps",
  lastRemoteUrl?: string,
) {
  const listeners = new Map<string, EventHandler[]>();
  const call = vi.fn(async (name: string, ...args: unknown[]) => {
    const answer = answers[name];
    return typeof answer === "function"
      ? await (answer as (...a: unknown[]) => unknown)(...args)
      : (answer ?? null);
  });
  const bridge: OrlentaBridge = {
    call,
    on: vi.fn((event: string, handler: EventHandler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
    }),
    off: vi.fn((event: string) => {
      listeners.delete(event);
    }),
    settings: { defaultRemoteUrl, ...(lastRemoteUrl === undefined ? {} : { lastRemoteUrl }) },
  };
  window.orlentaBridge = bridge;
  return {
    bridge,
    answers,
    call,
    /** Sends an event the way the shell does, inside act so React settles. */
    emit(event: string, payload: unknown) {
      act(() => {
        for (const handler of listeners.get(event) ?? []) handler(payload);
      });
    },
    listenerCount: (event: string) => listeners.get(event)?.length ?? 0,
    callsOf: (name: string) =>
      call.mock.calls.filter(([called]) => called === name).map(([, ...args]) => args),
  };
}

/** A promise with its settle functions, for answers that arrive when the test says so. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
