/*
 * Drives the log bus through its public calls: writes are numbered in order, kept in a bounded
 * history and handed to the queues of current subscribers. Single-threaded tests mostly empty a
 * queue with drain and compare its numbers with range. Threaded ones loop on the blocking Next
 * until it returns nothing, which happens once the queue is closed and empty. Closing comes from
 * Unsubscribe, from Close or from destroying the bus.
 */
#include "logbus/bus.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace orlenta::logbus {
namespace {

std::vector<std::uint64_t> seqsOf(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> seqs;
  for (const Entry& e : entries) seqs.push_back(e.Seq);
  return seqs;
}

// Both ends are included: range(1, 1) is {1}, and a first above last gives an empty vector.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> seqs;
  for (std::uint64_t s = first; s <= last; ++s) seqs.push_back(s);
  return seqs;
}

// Takes only what is queued now and never waits, so the entries must be written before the call.
std::vector<Entry> drain(EntryQueue& queue) {
  std::vector<Entry> got;
  while (auto e = queue.TryNext()) got.push_back(std::move(*e));
  return got;
}

TEST(BusTest, WritesKeepOrderLevelsAndText) {
  auto bus = New();
  EXPECT_TRUE(bus->History().empty());
  bus->Info("plain 100% text");
  bus->Success("{} of {}", 3, "maps");
  bus->Warn("w");
  bus->Error("e {}", std::string("x"));
  bus->Log("anything", "50% {not a format}");

  const auto history = bus->History();
  // Stops the test on a wrong count, since the loop below indexes history by the size of want.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(seqsOf(history), range(1, 5));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"info", "plain 100% text"},
      {"success", "3 of maps"},
      {"warn", "w"},
      {"error", "e x"},
      {"anything", "50% {not a format}"}};
  // Checks only the shape of the time, as its value changes from run to run.
  const std::regex clock(R"(\d\d:\d\d:\d\d)");
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(history[i].Level, want[i].first);
    EXPECT_EQ(history[i].Message, want[i].second);
    EXPECT_TRUE(std::regex_match(history[i].Time, clock)) << history[i].Time;
  }
}

TEST(BusTest, EntryJsonKeysInOrder) {
  const Entry e{7, "09:05:03", "info", "说明 \"q\""};
  EXPECT_EQ(boost::json::serialize(ToJson(e)),
            R"({"seq":7,"time":"09:05:03","level":"info","message":"说明 \"q\""})");
  EXPECT_EQ(boost::json::serialize(ToJson(std::vector<Entry>{})), "[]");
}

TEST(BusTest, HistoryKeepsNewest500AndIsASnapshot) {
  auto bus = New();
  // One write more than the history holds, so number 1 is pushed out and 2 to 501 remain.
  for (int i = 1; i <= 501; ++i) bus->Info("m{}", i);
  const auto history = bus->History();
  EXPECT_EQ(seqsOf(history), range(2, 501));
  EXPECT_EQ(history.front().Message, "m2");
  EXPECT_EQ(history.back().Message, "m501");

  bus->Info("later");
  EXPECT_EQ(history.size(), 500u);
  EXPECT_EQ(history.back().Seq, 501u);
  EXPECT_EQ(bus->History().back().Seq, 502u);
}

TEST(BusTest, SlowSubscriberKeepsTheNewest64) {
  auto bus = New();
  auto sub = bus->Subscribe();
  // Nothing reads meanwhile, so a write that waited for room would hang here. The oldest entries
  // give way instead: 100 - 64 + 1 = 37 is the first one left.
  for (int i = 1; i <= 100; ++i) bus->Info("m{}", i);
  EXPECT_EQ(seqsOf(drain(*sub.Queue)), range(37, 100));
}

TEST(BusTest, SubscriberSeesOnlyLaterEntries) {
  auto bus = New();
  bus->Info("before");
  auto sub = bus->Subscribe();
  bus->Info("after");
  const auto got = drain(*sub.Queue);
  ASSERT_EQ(got.size(), 1u);
  // Numbers belong to the bus, not to the subscription, so the first entry seen here is 2.
  EXPECT_EQ(got[0].Seq, 2u);
  EXPECT_EQ(got[0].Message, "after");
}

TEST(BusTest, UnsubscribeClosesOnceAfterQueuedEntries) {
  auto bus = New();
  auto leaving = bus->Subscribe();
  auto staying = bus->Subscribe();
  bus->Info("one");
  bus->Info("two");

  leaving.Unsubscribe();
  leaving.Unsubscribe();
  // Closed does not mean empty: two entries are still waiting at this point.
  EXPECT_TRUE(leaving.Queue->Closed());
  bus->Info("three");

  // The queued entries are still handed out, then the end.
  EXPECT_EQ(leaving.Queue->Next()->Message, "one");
  EXPECT_EQ(leaving.Queue->Next()->Message, "two");
  EXPECT_FALSE(leaving.Queue->Next().has_value());

  EXPECT_FALSE(staying.Queue->Closed());
  EXPECT_EQ(seqsOf(drain(*staying.Queue)), range(1, 3));
}

TEST(BusTest, CloseIsFinalButKeepsHistory) {
  auto bus = New();
  auto sub = bus->Subscribe();
  bus->Info("kept");
  bus->Close();
  bus->Close();
  bus->Info("dropped");

  EXPECT_EQ(seqsOf(bus->History()), range(1, 1));
  EXPECT_EQ(sub.Queue->Next()->Message, "kept");
  EXPECT_FALSE(sub.Queue->Next().has_value());
  sub.Unsubscribe();  // after Close: nothing left to do

  // Subscribing after Close yields a queue that has already ended, so Next returns at once instead
  // of blocking.
  auto late = bus->Subscribe();
  EXPECT_TRUE(late.Queue->Closed());
  EXPECT_FALSE(late.Queue->Next().has_value());
  late.Unsubscribe();
  late.Unsubscribe();
}

TEST(BusTest, BlockedReaderWakesOnEntryAndOnClose) {
  auto bus = New();
  auto sub = bus->Subscribe();
  std::vector<std::string> got;
  std::thread reader([&] {
    while (auto e = sub.Queue->Next()) got.push_back(e->Message);
  });
  bus->Info("first");
  bus->Close();
  // The reader fills got without a lock, so it may be read only after the join.
  reader.join();
  // "first" may or may not have been read before Close; it is never lost
  // because the reader drains the queue before seeing the end.
  EXPECT_EQ(got, std::vector<std::string>{"first"});
}

TEST(BusTest, UnsubscribeWakesBlockedReader) {
  auto bus = New();
  auto sub = bus->Subscribe();
  // Next may start before or after Unsubscribe and must return nothing either way; a missed
  // wake-up would hang the join.
  std::thread reader([&] { EXPECT_FALSE(sub.Queue->Next().has_value()); });
  sub.Unsubscribe();
  reader.join();
}

TEST(BusTest, DestroyingTheBusEndsReaders) {
  auto bus = New();
  auto sub = bus->Subscribe();
  std::thread reader([&] { EXPECT_FALSE(sub.Queue->Next().has_value()); });
  // The reader still uses sub.Queue after this, so the queue must outlive the bus.
  bus.reset();
  reader.join();
  sub.Unsubscribe();  // the bus is gone: nothing to do, no crash
}

TEST(BusTest, ConcurrentWritersAndReaders) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 300;
  auto bus = New();
  auto sub = bus->Subscribe();

  std::vector<std::uint64_t> seen;
  std::thread reader([&] {
    while (auto e = sub.Queue->Next()) seen.push_back(e->Seq);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&bus, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        bus->Info("w{} {}", w, i);
        if (i % 50 == 0) (void)bus->History();
      }
    });
  }
  // Subscribers coming and going while writes happen.
  for (int i = 0; i < 20; ++i) bus->Subscribe().Unsubscribe();
  // Writers must finish before Close, because later writes are dropped and the total would fall
  // short.
  for (auto& t : writers) t.join();
  bus->Close();
  reader.join();

  constexpr std::uint64_t kTotal = kWriters * kPerWriter;
  // With 1200 writes and a capacity of 500, this expects 701 to 1200.
  EXPECT_EQ(seqsOf(bus->History()), range(kTotal - Bus::kCapacity + 1, kTotal));
  ASSERT_FALSE(seen.empty());
  // Gaps are allowed, since a slow reader loses old entries, but repeats and reordering are not.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  // Whatever the reader missed, it always ends with the newest entries.
  EXPECT_EQ(seen.back(), kTotal);
}

}  // namespace
}  // namespace orlenta::logbus
