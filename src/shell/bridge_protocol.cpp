/*
 * Translates between the shell's values and the texts exchanged with the page: it unpacks a call,
 * wraps a result or error as a reply, and packs queued events into a script. Nothing is kept
 * between calls, and a malformed call comes back as an error result.
 */
#include "shell/bridge_protocol.h"

#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.h"

namespace orlenta::shell {

base::Result<CallRequest> ParseCallMessage(std::string_view message) {
  std::error_code ec;
  boost::json::value parsed = boost::json::parse(message, ec);
  if (ec) return base::Failf("调用消息不是有效的 JSON：{}", ec.message());
  const auto* object = parsed.if_object();
  if (object == nullptr) return base::Fail("调用消息必须是 JSON 对象");
  const auto* name = object->if_contains("name");
  if (name == nullptr || !name->is_string()) return base::Fail("调用消息缺少操作名");
  CallRequest request{std::string(name->get_string()), {}};
  // Absent or null arguments leave the list empty; unknown members are ignored.
  if (const auto* args = object->if_contains("args"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) return base::Fail("调用消息的参数必须是 JSON 列表");
    request.Args = args->get_array();
  }
  return request;
}

std::string ReplyEnvelope(const base::Result<boost::json::value>& result) {
  boost::json::object reply;
  if (result) {
    reply["ok"] = true;
    reply["value"] = *result;
  } else {
    reply["ok"] = false;
    reply["error"] = result.error().text();
  }
  return base::MakeValidUtf8(boost::json::serialize(reply));
}

std::string EventBatchScript(std::span<const QueuedEvent> events) {
  // The payloads are JSON texts produced by serialize, so they are valid
  // JavaScript expressions as they stand.
  std::string script = "(function(b){if(b&&b.__deliver)b.__deliver([";
  bool first = true;
  // The name is plain text and must be encoded here, while the payload goes in untouched. Two
  // events give [["log",{"n":1}],["done",null]]. If the page has no bridge, the script's guard
  // drops the batch quietly.
  for (const auto& [name, payload] : events) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += boost::json::serialize(boost::json::value(name));
    script += ',';
    script += payload;
    script += ']';
  }
  script += "]);})(window.orlentaBridge);";
  return base::MakeValidUtf8(script);
}

}  // namespace orlenta::shell
