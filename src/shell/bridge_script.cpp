#include "shell/bridge_script.h"

#include <boost/json/serialize.hpp>

#include "shell/bridge_protocol.h"

namespace orlenta::shell {
namespace {

// Calls go out as one JSON text and come back as an envelope (see
// bridge_protocol.h), so the rejection is always an Error whose message is
// the operation's error text. Events arrive in batches through __deliver,
// which is not enumerable and not meant for the page.
constexpr const char* kScriptBody = R"js(
  if (window.orlentaBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers[CHANNEL] : undefined;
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
      (reason) => { throw toError(reason); });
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

  const bridge = { call, on, off, settings: Object.freeze(SETTINGS) };
  Object.defineProperty(bridge, "__deliver", { value: deliver });
  Object.freeze(bridge);
  Object.defineProperty(window, "orlentaBridge", { value: bridge, enumerable: true });
)js";

void ReplaceOnce(std::string& text, std::string_view marker, const std::string& with) {
  auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), with);
}

}  // namespace

std::string BridgeScript(const boost::json::object& settings) {
  std::string body = kScriptBody;
  ReplaceOnce(body, "CHANNEL", boost::json::serialize(boost::json::value(kBridgeChannel)));
  ReplaceOnce(body, "SETTINGS", boost::json::serialize(settings));
  return MakeValidUtf8("(() => {\n  \"use strict\";" + body + "})();\n");
}

}  // namespace orlenta::shell
