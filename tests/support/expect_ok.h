// ASSERT_OK / EXPECT_OK: a Result or Status holds a value; when it does not,
// the failure names the expression and shows the error's text. The
// expression is evaluated once.
#pragma once

#include <gtest/gtest.h>

#define ORLENTA_OK_CHECK_(fail, expr)                                          \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                \
  if (const auto& orlenta_ok_result_ = (expr); orlenta_ok_result_.has_value()) \
    ;                                                                          \
  else                                                                         \
    fail() << #expr << " failed: " << orlenta_ok_result_.error().text()

#define ASSERT_OK(expr) ORLENTA_OK_CHECK_(GTEST_FAIL, expr)
#define EXPECT_OK(expr) ORLENTA_OK_CHECK_(ADD_FAILURE, expr)
