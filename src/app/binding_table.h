// Bound operations by name: each decodes the page's JSON arguments into the
// operation's parameter types, runs it and encodes its result as JSON. A
// wrong name, a wrong number of arguments or a wrong argument type is a clear
// error, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace orlenta::app {

namespace binding_detail {

template <class T>
struct ArgType;

template <>
struct ArgType<std::string> {
  static constexpr std::string_view kName = "字符串";
  static bool Matches(const boost::json::value& v) { return v.is_string(); }
  static std::string Get(const boost::json::value& v) { return std::string(v.get_string()); }
};

template <>
struct ArgType<std::int64_t> {
  static constexpr std::string_view kName = "整数";
  static bool Matches(const boost::json::value& v) {
    return v.is_int64() ||
           (v.is_uint64() && v.get_uint64() <= std::numeric_limits<std::int64_t>::max());
  }
  static std::int64_t Get(const boost::json::value& v) {
    return v.is_int64() ? v.get_int64() : static_cast<std::int64_t>(v.get_uint64());
  }
};

template <>
struct ArgType<bool> {
  static constexpr std::string_view kName = "布尔值";
  static bool Matches(const boost::json::value& v) { return v.is_bool(); }
  static bool Get(const boost::json::value& v) { return v.get_bool(); }
};

std::string_view KindName(const boost::json::value& v);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

boost::json::value Encode(const boost::json::value& v);

// Records encode through their own ToJson, found by argument-dependent lookup.
template <class T>
boost::json::value Encode(const T& v) {
  return ToJson(v);
}

template <class R>
base::Result<boost::json::value> EncodeResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!r) return base::Propagate(r);
    return boost::json::value(nullptr);
  } else if constexpr (IsResult<T>::value) {
    if (!r) return base::Propagate(r);
    return Encode(*r);
  } else {
    return Encode(r);
  }
}

}  // namespace binding_detail

class BindingTable {
 public:
  using Handler = std::function<base::Result<boost::json::value>(const boost::json::array& args)>;

  // Registers `op` under `name`; Args are the JSON argument types in order
  // (std::string, std::int64_t or bool). `op` returns void, base::Status, base::Result<T>
  // or a record T with a ToJson.
  template <class... Args, class Op>
  void Add(std::string name, Op op) {
    handlers_[name] = [name, op = std::move(op)](
                          const boost::json::array& args) -> base::Result<boost::json::value> {
      if (args.size() != sizeof...(Args)) {
        return base::Failf("操作 {} 需要 {} 个参数，收到 {} 个", name, sizeof...(Args),
                           args.size());
      }
      return invoke<Args...>(name, op, args, std::index_sequence_for<Args...>{});
    };
  }

  // Runs the named operation; its error, or an error for an unknown name or
  // unfit arguments.
  base::Result<boost::json::value> Call(std::string_view name,
                                        const boost::json::array& args) const;

  std::vector<std::string> Names() const;

 private:
  template <class... Args, class Op, std::size_t... I>
  static base::Result<boost::json::value> invoke(const std::string& name, const Op& op,
                                                 const boost::json::array& args,
                                                 std::index_sequence<I...>) {
    std::optional<base::Error> unfit;
    [[maybe_unused]] auto check = [&]<class T>(std::size_t index) {
      if (unfit || binding_detail::ArgType<T>::Matches(args[index])) return;
      unfit = base::Error(fmt::format("操作 {} 的第 {} 个参数应为{}，收到{}", name, index + 1,
                                      binding_detail::ArgType<T>::kName,
                                      binding_detail::KindName(args[index])));
    };
    (check.template operator()<Args>(I), ...);
    if (unfit) return std::unexpected(*unfit);
    if constexpr (std::is_void_v<std::invoke_result_t<const Op&, Args...>>) {
      op(binding_detail::ArgType<Args>::Get(args[I])...);
      return boost::json::value(nullptr);
    } else {
      return binding_detail::EncodeResult(op(binding_detail::ArgType<Args>::Get(args[I])...));
    }
  }

  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace orlenta::app
