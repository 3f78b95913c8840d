#include "config/yaml_fields.h"

#include <set>

#include <fmt/format.h>

namespace orlenta::config {
namespace {

bool isKnown(std::string_view key, std::initializer_list<std::string_view> known) {
  for (std::string_view k : known) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

std::string PlaceOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null() || mark.line < 0) return "";
  return fmt::format("第 {} 行第 {} 列：", mark.line + 1, mark.column + 1);
}

std::string YamlFailureText(const std::exception& e) {
  const auto* yaml = dynamic_cast<const YAML::Exception*>(&e);
  if (yaml == nullptr) return e.what();
  std::string_view message = yaml->msg;
  // Without ": " find gives npos and the whole message stays; "bad conversion: x" becomes "bad
  // conversion".
  message = message.substr(0, message.find(": "));
  if (yaml->mark.is_null()) return std::string(message);
  return fmt::format("第 {} 行第 {} 列：{}", yaml->mark.line + 1, yaml->mark.column + 1, message);
}

std::string_view ShapeName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "列表";
    case YAML::NodeType::Map: return "映射";
    case YAML::NodeType::Scalar: return "文本";
    default: return "空值";
  }
}

base::Result<YAML::Node> LoadTopMapping(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  if (!root.IsDefined() || root.IsNull() || root.IsMap()) return root;
  return base::Failf("{}顶层应为映射，实际为{}", PlaceOf(root), ShapeName(root));
}

base::Result<std::string> TextValue(const YAML::Node& value, std::string_view key) {
  if (!value.IsDefined() || value.IsNull()) return std::string();
  if (value.IsScalar()) return value.Scalar();
  return base::Failf("{}{} 应为文本，实际为{}", PlaceOf(value), key, ShapeName(value));
}

base::Status ForEachKnownKey(
    const YAML::Node& mapping, std::initializer_list<std::string_view> known,
    const std::function<base::Status(std::string_view key, const YAML::Node& value)>& visit) {
  if (!mapping.IsDefined() || mapping.IsNull()) return base::Ok();
  if (!mapping.IsMap()) {
    return base::Failf("{}应为映射，实际为{}", PlaceOf(mapping), ShapeName(mapping));
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& item : mapping) {
    if (!item.first.IsScalar()) continue;  // a complex key is never one of ours
    const std::string& key = item.first.Scalar();
    if (!isKnown(key, known)) continue;
    if (!seen.insert(key).second) {
      return base::Failf("{}键 {} 重复出现", PlaceOf(item.first), key);
    }
    if (auto st = visit(key, item.second); !st) return st;
  }
  return base::Ok();
}

std::vector<std::string> UnknownKeys(const YAML::Node& mapping,
                                     std::initializer_list<std::string_view> known) {
  std::vector<std::string> unknown;
  if (!mapping.IsDefined() || !mapping.IsMap()) return unknown;
  for (const auto& item : mapping) {
    if (item.first.IsScalar() && !isKnown(item.first.Scalar(), known)) {
      unknown.push_back(item.first.Scalar());
    }
  }
  return unknown;
}

}  // namespace orlenta::config
