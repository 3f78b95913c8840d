#include "shell/bridge_protocol.h"

#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace orlenta::shell {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], 0 when invalid.
std::size_t ValidSequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string MakeValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = ValidSequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

base::Result<CallRequest> ParseCallMessage(std::string_view message) {
  std::error_code ec;
  boost::json::value parsed = boost::json::parse(message, ec);
  if (ec) return base::Failf("调用消息不是有效的 JSON：{}", ec.message());
  const auto* object = parsed.if_object();
  if (object == nullptr) return base::Fail("调用消息必须是 JSON 对象");
  const auto* name = object->if_contains("name");
  if (name == nullptr || !name->is_string()) return base::Fail("调用消息缺少操作名");
  CallRequest request{std::string(name->get_string()), {}};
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
  return MakeValidUtf8(boost::json::serialize(reply));
}

std::string EventBatchScript(std::span<const QueuedEvent> events) {
  // The payloads are JSON texts produced by serialize, so they are valid
  // JavaScript expressions as they stand.
  std::string script = "(function(b){if(b&&b.__deliver)b.__deliver([";
  bool first = true;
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
  return MakeValidUtf8(script);
}

}  // namespace orlenta::shell
