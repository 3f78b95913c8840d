// Injected before any of the page's own scripts: BridgeScript() wraps this
// file in a function of its own and calls installBridge with the name of the
// message channel and the settings object.
//
// Calls go out as one JSON text and come back as an envelope (see
// bridge_protocol.h), so the rejection is always an Error whose message is
// the operation's error text. Events arrive in batches through __deliver,
// which is not enumerable and not meant for the page.
/* exported installBridge */
function installBridge(channelName, settings) {
  "use strict";
  if (window.orlentaBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers[channelName] : undefined;
  const listeners = new Map();

  function toError(reason) {
    if (reason instanceof Error) return reason;
    return new Error(String(reason && reason.message !== undefined ? reason.message : reason));
  }

  function call(name, ...args) {
    if (!channel) return Promise.reject(new Error("桥接通道不可用"));
    let message;
    try {
      message = JSON.stringify({ name: String(name), args });
    } catch (e) {
      return Promise.reject(new Error("参数无法编码为 JSON：" + toError(e).message));
    }
    return channel.postMessage(message).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value === undefined ? null : answer.value;
        throw new Error(answer.error);
      },
      (reason) => {
        throw toError(reason);
      },
    );
  }

  function on(event, handler) {
    if (typeof handler !== "function") return;
    const key = String(event);
    let list = listeners.get(key);
    if (!list) listeners.set(key, (list = []));
    list.push(handler);
  }

  function off(event) {
    listeners.delete(String(event));
  }

  function deliver(batch) {
    for (const [event, payload] of batch) {
      const list = listeners.get(event);
      if (!list) continue;
      for (const handler of list.slice()) {
        try {
          handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  const bridge = { call, on, off, settings: Object.freeze(settings) };
  Object.defineProperty(bridge, "__deliver", { value: deliver });
  Object.freeze(bridge);
  Object.defineProperty(window, "orlentaBridge", { value: bridge, enumerable: true });
}
