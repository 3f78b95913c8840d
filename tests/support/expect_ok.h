// ASSERT_OK / EXPECT_OK: a Result or Status holds a value; when it does not,
// the failure names the expression and shows the error's text. The
// expression is evaluated once. ExpectValue: the value itself, for a test
// that goes on with it. The platform layer's results, whose error is an
// errno value, are shown the same way.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#define ORLENTA_OK_CHECK_(fail, expr)                                          \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                \
  if (const auto& orlenta_ok_result_ = (expr); orlenta_ok_result_.has_value()) \
    ;                                                                          \
  else                                                                         \
    fail() << #expr << " failed: " << ::orlenta::testing::ErrorText(orlenta_ok_result_.error())

#define ASSERT_OK(expr) ORLENTA_OK_CHECK_(GTEST_FAIL, expr)
#define EXPECT_OK(expr) ORLENTA_OK_CHECK_(ADD_FAILURE, expr)

namespace orlenta::testing {

// What a failed result says: an Error's text, or an errno value's message.
template <typename E>
std::string ErrorText(const E& error) {
  return std::string(error.text());
}
inline std::string ErrorText(int error) {
  return std::generic_category().message(error) + " (errno " + std::to_string(error) + ")";
}

// The value `result` holds; when it holds none, a failure at the caller's
// line showing the error's text, and a value-initialised T (a null pointer
// for the usual handles) for the test to stop on.
template <typename T, typename E>
T ExpectValue(std::expected<T, E> result,
              std::source_location where = std::source_location::current()) {
  if (result.has_value()) return std::move(*result);
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "no value: " << ErrorText(result.error());
  return T{};
}

}  // namespace orlenta::testing
