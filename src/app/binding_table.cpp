/*
 * Looks up an operation by name and runs its handler, turning an unknown name or a thrown standard
 * exception into an error value, and supplies the helpers that name and encode JSON values.
 */
#include "app/binding_table.h"

#include <exception>

namespace orlenta::app {

namespace binding_detail {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "空值";
    case boost::json::kind::bool_: return "布尔值";
    // The three number kinds share one word, so 1.5 given for an integer is reported as 应为整数，收到数字.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "数字";
    case boost::json::kind::string: return "字符串";
    case boost::json::kind::array: return "列表";
    case boost::json::kind::object: return "对象";
  }
  return "未知值";
}

// Being no template, this overload wins for a value that is already JSON, which passes through
// without needing a ToJson.
boost::json::value Encode(const boost::json::value& v) { return v; }

}  // namespace binding_detail

base::Result<boost::json::value> BindingTable::Call(std::string_view name,
                                                    const boost::json::array& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return base::Failf("未知操作：{}", name);
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    // Operations report failures as values; this only keeps a stray
    // library exception from ending the process.
    return base::Failf("操作 {} 内部错误：{}", name, e.what());
  }
}

std::vector<std::string> BindingTable::Names() const {
  std::vector<std::string> names;
  names.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

}  // namespace orlenta::app
