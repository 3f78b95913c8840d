/*
 * Checks the platform layer against the running process itself: its executable path and limits,
 * thread-exit calls, environment variables, and conversion of times to calendar fields. The tests
 * share no variables, but two of them change process-wide state: one raises the open-file limit
 * and leaves it raised, the other sets a variable and removes it again.
 */
#include "platform/process.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/environment.h"
#include "support/expect_ok.h"

namespace orlenta::platform {
namespace {

TEST(PlatformProcess, KnowsItsExecutableAndProcessors) {
  auto exe = ExecutablePath();
  ASSERT_OK(exe);
  // Ties the test to the name of its binary: building it under another name fails here.
  EXPECT_EQ(exe->stem(), "platform_test");
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_GE(UsableProcessors(), 1u);
  EXPECT_GT(OpenFileLimit(), 0u);
  auto raised = RaiseOpenFileLimit();
  ASSERT_OK(raised);
  EXPECT_EQ(*raised, OpenFileLimit());
}

// What a thread keeps for itself is freed when it ends, the last kept first.
TEST(PlatformProcess, ThreadExitCallsRunWhenTheThreadEnds) {
  std::vector<std::string> calls;
  struct Call {
    std::vector<std::string>* Calls;
    std::string Name;
  };
  // Frees the Call it is handed, so each registered pointer must be passed to it exactly once.
  auto record = [](void* call) {
    auto* c = static_cast<Call*>(call);
    c->Calls->push_back(c->Name);
    delete c;
  };
  std::thread worker([&] {
    AtThreadExit(record, new Call{&calls, "first"});
    AtThreadExit(record, new Call{&calls, "second"});
    calls.push_back("body");
  });
  // The vector has no lock; joining first makes the worker's writes, exit calls included, visible
  // here.
  worker.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"body", "second", "first"}));
}

TEST(PlatformEnvironment, SetReadListAndRemoveWithUtf8Values) {
  const std::string name = "ORLENTA_PLATFORM_TEST";
  const std::string value = "\xE5\x80\xBC=one";  // "值=one"
  SetEnvironment(name, value);
  EXPECT_EQ(GetEnvironment(name), value);
  int found = 0;
  for (const auto& [n, v] : EnvironmentEntries()) {
    // Counting matches, rather than stopping at the first, also catches a name listed twice.
    if (n == name) {
      ++found;
      EXPECT_EQ(v, value);
    }
  }
  EXPECT_EQ(found, 1);
  SetEnvironment(name, "");
  EXPECT_EQ(GetEnvironment(name), "");  // set, and empty
  RemoveEnvironment(name);
  EXPECT_EQ(GetEnvironment(name), std::nullopt);
  for (const auto& [n, v] : EnvironmentEntries()) EXPECT_NE(n, name);
}

TEST(PlatformClock, UtcFieldsOfKnownInstants) {
  struct Case {
    std::time_t seconds;
    int year, month, day, hour, minute, second, weekday;
  };
  // Weekdays count from Sunday as 0: day 11016 after Thursday 1970-01-01 gives (4 + 11016) % 7 =
  // 2, a Tuesday. The last case lies beyond a signed 32-bit count.
  for (const Case& c : {Case{0, 1970, 1, 1, 0, 0, 0, 4}, Case{951782400, 2000, 2, 29, 0, 0, 0, 2},
                        Case{4102444799, 2099, 12, 31, 23, 59, 59, 4}}) {
    auto tm = UtcTime(c.seconds);
    ASSERT_TRUE(tm.has_value());
    EXPECT_EQ(tm->tm_year + 1900, c.year) << c.seconds;
    EXPECT_EQ(tm->tm_mon + 1, c.month) << c.seconds;
    EXPECT_EQ(tm->tm_mday, c.day) << c.seconds;
    EXPECT_EQ(tm->tm_hour, c.hour) << c.seconds;
    EXPECT_EQ(tm->tm_min, c.minute) << c.seconds;
    EXPECT_EQ(tm->tm_sec, c.second) << c.seconds;
    EXPECT_EQ(tm->tm_wday, c.weekday) << c.seconds;
  }
  // Local time is UTC moved by its own offset.
  const std::time_t now = 1'767'225'600;
  auto local = LocalTime(now);
  ASSERT_TRUE(local.has_value());
  // The instant is midnight UTC on 2026-01-01, so an offset of -3600 gives 23:00 on the 31st,
  // changing the day too.
  auto shifted = UtcTime(now + local->UtcOffsetSeconds);
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(local->Fields.tm_hour, shifted->tm_hour);
  EXPECT_EQ(local->Fields.tm_mday, shifted->tm_mday);
}

}  // namespace
}  // namespace orlenta::platform
