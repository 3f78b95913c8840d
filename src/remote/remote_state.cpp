/*
 * Turns the remote version record into JSON text and back, and swaps the file on disk for a new
 * text. Loading reads, parses and checks the shape in that order and stops at the first failure,
 * so a caller gets a whole record or an error. Formatting lays the text out by hand and is kept
 * apart from writing, which takes finished text and does not look inside it. The member names and
 * types written here are the ones the reader accepts, so both sides have to change together.
 */
#include "remote/remote_state.h"

#include <ctime>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "platform/files.h"
#include "base/text.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace json = boost::json;
using base::Fail;
using base::Result;

namespace {

// A text member: absent or null leaves `out` as it is.
base::Status readText(const json::object& object, std::string_view name, std::string& out) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || value->is_null()) return base::Ok();
  if (!value->is_string()) return base::Failf("成员 \"{}\" 应为字符串", name);
  out = std::string(value->get_string());
  return base::Ok();
}

// Absent and null are treated as in readText. Only a number the parser stored as a signed 64-bit
// integer passes: 12 does, while 12.0 is held as a double and 9223372036854775808 as unsigned, and
// both are refused.
base::Status readInteger(const json::object& object, std::string_view name, std::int64_t& out) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || value->is_null()) return base::Ok();
  if (value->is_int64()) {
    out = value->get_int64();
    return base::Ok();
  }
  return base::Failf("成员 \"{}\" 应为 64 位整数", name);
}

// Strict on types but lenient on absence: a null root or a missing "tiles" leaves the defaults and
// unknown members are ignored, yet one known member of the wrong type fails the whole record.
Result<RemoteState> stateFromJson(const json::value& root) {
  RemoteState state;
  if (root.is_null()) return state;
  if (!root.is_object()) return Fail("记录应为 JSON 对象");
  const json::object& object = root.get_object();
  if (auto s = readText(object, "baseUrl", state.BaseURL); !s) return base::Propagate(s);
  if (auto s = readText(object, "checkedAt", state.CheckedAt); !s) return base::Propagate(s);
  const auto* tiles = object.if_contains("tiles");
  if (tiles == nullptr || tiles->is_null()) return state;
  if (!tiles->is_object()) return Fail("成员 \"tiles\" 应为对象");
  for (const auto& [key, value] : tiles->get_object()) {
    RemoteTile tile;
    // A null tile still keeps its key, with the defaults of RemoteTile: an empty tag and size 0.
    if (!value.is_null()) {
      if (!value.is_object())
        return base::Failf("瓦片 {} 的记录应为对象", json::serialize(json::string_view(key)));
      if (auto s = readText(value.get_object(), "etag", tile.ETag); !s) return base::Propagate(s);
      if (auto s = readInteger(value.get_object(), "size", tile.Size); !s)
        return base::Propagate(s);
    }
    state.Tiles.insert_or_assign(std::string(key), std::move(tile));
  }
  return state;
}

// A JSON string literal. Bytes that are not UTF-8 become U+FFFD so that the
// file always parses again; such a key simply has no tag next time.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (const auto rune = base::DecodeRune(s); !rune) {
          out += "\\ufffd";
        } else {
          out += s.substr(0, rune->Length);
          // The whole rune is consumed here, so `continue` has to skip the one-byte step below,
          // which would eat the start of the next character. A bad byte does take that step, and
          // decoding resumes right after it.
          s.remove_prefix(rune->Length);
          continue;
        }
    }
    s.remove_prefix(1);
  }
  out += '"';
}

}  // namespace

Result<RemoteState> loadRemoteState(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrorKind::NotFound)) return RemoteState{};
    return base::WrapError(text, "读取远端版本记录失败");
  }
  std::error_code ec;
  json::value root = json::parse(*text, ec);
  if (ec) {
    return base::WrapError(base::Error(ec.message()), "解析远端版本记录失败");
  }
  auto state = stateFromJson(root);
  if (!state) return base::WrapError(state, "解析远端版本记录失败");
  return state;
}

std::string FormatRemoteState(const RemoteState& state) {
  std::string out = "{\n  \"baseUrl\": ";
  appendJsonString(out, state.BaseURL);
  out += ",\n  \"checkedAt\": ";
  appendJsonString(out, state.CheckedAt);
  out += ",\n  \"tiles\": ";
  if (state.Tiles.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [key, tile] : state.Tiles) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      appendJsonString(out, key);
      out += ": {\n      \"etag\": ";
      appendJsonString(out, tile.ETag);
      out += fmt::format(",\n      \"size\": {}\n    }}", tile.Size);
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

base::Status WriteRemoteStateFile(const fs::path& path, std::string_view text) {
  if (auto s = base::CreateFolders(path.parent_path()); !s) {
    return base::WrapError(s, "创建数据目录失败");
  }
  auto file = base::AtomicFile::Create(path, 0644);
  if (!file) return base::WrapError(file, "创建临时文件失败");
  if (auto s = file->Write(text); !s) {
    return base::WrapError(s, "写入远端版本记录失败");
  }
  // Flushed here so that a failing flush gets its own message; Commit then
  // finds nothing left to flush before it closes and renames.
  if (const int err = platform::SyncFile(file->fd()); err != 0) {
    return base::WrapError(
        base::Error::FromErrno("sync " + platform::Utf8Path(file->temp_path()), err),
        "同步远端版本记录失败");
  }
  if (auto s = file->Commit(); !s) {
    // The failed step is read off the start of the error text, so this prefix has to match the
    // wording Commit uses.
    if (s.error().text().starts_with("close ")) {
      return base::WrapError(s, "关闭远端版本记录失败");
    }
    return base::WrapError(s, "替换远端版本记录失败");
  }
  return base::Ok();
}

}  // namespace orlenta::tiles
