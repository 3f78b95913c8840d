// Reading configuration records out of YAML, strictly about shape: a value
// where text is expected must be text (or empty), never a list or mapping.
// Callers catch YAML::Exception around these: yaml-cpp reports malformed
// input by throwing.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace orlenta::config {

// Parses the first document of `text`. Its top level must be a mapping, or
// empty (no content, only comments, or null), which yields a null node.
base::Result<YAML::Node> LoadTopMapping(const std::string& text);

// The text of a scalar, or "" for an absent or null value; `key` names the
// value in the error when it is a list or mapping.
base::Result<std::string> TextValue(const YAML::Node& value, std::string_view key);

// Calls `visit` for every entry of a mapping whose key is one of `known`
// (compared exactly, case included), in file order; other entries are
// skipped. A known key given twice is an error, as YAML forbids it and the
// two values would disagree. A null node is an empty mapping.
base::Status ForEachKnownKey(
    const YAML::Node& mapping, std::initializer_list<std::string_view> known,
    const std::function<base::Status(std::string_view key, const YAML::Node& value)>& visit);

// The text keys of a mapping that are not in `known`, in file order: keys
// the program does not read, most likely misspelt ones. A null node, or one
// that is not a mapping, has none.
std::vector<std::string> UnknownKeys(const YAML::Node& mapping,
                                     std::initializer_list<std::string_view> known);

// "第 L 行第 C 列：" for a node that has a place in the file, else "".
std::string PlaceOf(const YAML::Node& node);

// The cause text for an exception thrown while reading YAML: the place and
// the reader's message, without the detail some messages append (a quoted
// piece of the input, which could be a piece of a secret).
std::string YamlFailureText(const std::exception& e);

// "列表", "映射", "文本" or "空值": what a node holds, for error texts.
std::string_view ShapeName(const YAML::Node& node);

}  // namespace orlenta::config
