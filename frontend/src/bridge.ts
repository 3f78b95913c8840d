// The page's one way to the back end. The shell injects `window.orlentaBridge`
// before any page script runs; nothing else in the page touches it.

export type EventHandler = (payload: unknown) => void;

export interface OrlentaBridge {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, handler: EventHandler): void;
  // Removes every listener of that name, so the page keeps exactly one
  // shell listener per event name and fans out to its own handlers.
  off(event: string): void;
  settings?: { defaultRemoteUrl?: string; lastRemoteUrl?: string };
}

declare global {
  interface Window {
    orlentaBridge?: OrlentaBridge;
  }
}

const missingBridge = "页面未连接到后端";

function currentBridge(): OrlentaBridge | undefined {
  return typeof window === "undefined" ? undefined : window.orlentaBridge;
}

/** Calls a bound operation; rejects with an Error whose message is the back end's error text. */
export function call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  const bridge = currentBridge();
  if (!bridge) return Promise.reject(new Error(missingBridge));
  try {
    return Promise.resolve(bridge.call(name, ...args)).then(
      (value) => value as T,
      (reason: unknown) => {
        throw reason instanceof Error ? reason : new Error(String(reason));
      },
    );
  } catch (reason) {
    return Promise.reject(reason instanceof Error ? reason : new Error(String(reason)));
  }
}

interface Subscription {
  handler: EventHandler;
}

// Page handlers per event name, kept per bridge object so a replaced bridge
// (as in tests) starts with a clean slate.
const registries = new WeakMap<OrlentaBridge, Map<string, Set<Subscription>>>();

function registryOf(bridge: OrlentaBridge): Map<string, Set<Subscription>> {
  let registry = registries.get(bridge);
  if (!registry) {
    registry = new Map();
    registries.set(bridge, registry);
  }
  return registry;
}

/** Subscribes to a named event; the returned function ends the subscription. */
export function subscribe(event: string, handler: EventHandler): () => void {
  const bridge = currentBridge();
  if (!bridge) return () => {};
  const registry = registryOf(bridge);
  let subs = registry.get(event);
  if (!subs) {
    const fresh = new Set<Subscription>();
    subs = fresh;
    registry.set(event, fresh);
    bridge.on(event, (payload) => {
      // Copy first: a handler may unsubscribe others while we dispatch.
      for (const sub of [...fresh]) {
        if (!fresh.has(sub)) continue;
        try {
          sub.handler(payload);
        } catch (error) {
          console.error(`处理事件 ${event} 失败`, error);
        }
      }
    });
  }
  const sub: Subscription = { handler };
  subs.add(sub);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const current = registry.get(event);
    if (!current) return;
    current.delete(sub);
    if (current.size === 0) {
      registry.delete(event);
      bridge.off(event);
    }
  };
}

/** The remote tile server address of this distribution, as handed over by the shell. */
export function defaultRemoteUrl(): string {
  const value = currentBridge()?.settings?.defaultRemoteUrl;
  return typeof value === "string" ? value : "";
}

/** The address the operator last checked, as the back end remembers it across restarts ("" for none). */
export function lastRemoteUrl(): string {
  const value = currentBridge()?.settings?.lastRemoteUrl;
  return typeof value === "string" ? value : "";
}
