// Opening a store of many tiles (the startup path) and reading single tiles.
//
//   bench_store_open [--entries N] [--dir DIR] [--keep]
//
// Prints: the open time and the peak memory of a fresh process that only
// opens the store, against its anchors (reading the index bytes alone; the
// same process without opening), and Get throughput against plain positioned
// reads of the same bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tiles/store.h"

namespace fs = std::filesystem;
using orlenta::tiles::Bytes;
using orlenta::tiles::Store;
using orlenta::tiles::StoreKey;
using Clock = std::chrono::steady_clock;
namespace platform = orlenta::platform;

namespace {

// The parent builds the store with this key and the child processes open it with the same one. It
// is not passed to them, so it must come out identical in each process.
StoreKey BenchKey() {
  StoreKey key;
  key.Key = "bench-key-bench-key-bench-key-32";
  for (int i = 0; i < 16; ++i) key.IV[i] = static_cast<std::uint8_t>(i * 7);
  return key;
}

// Gives each index its own key, 1000 to a directory: 1234567 becomes bench/18/101234/200567.webp.
// Distinct keys matter because Build uses emplace, which would drop a repeated one.
std::string KeyOf(std::int64_t i) {
  return fmt::format("bench/18/{}/{}.webp", 100000 + i / 1000, 200000 + i % 1000);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fills the store through one Append per batch of up to 250,000 tiles; 600,000 entries take
// batches of 250,000, 250,000 and 100,000. The fixed seed makes the tile sizes and bytes the same
// for the same entry count.
void Build(const fs::path& path, std::int64_t entries) {
  auto store = Store::OpenStore(path, BenchKey());
  if (!store) throw std::runtime_error(store.error().text());
  std::mt19937 rng(1);
  constexpr std::int64_t kBatch = 250000;
  for (std::int64_t start = 0; start < entries; start += kBatch) {
    // Lives for one round only, so the tiles waiting in this map never exceed one batch, however
    // large the store gets.
    std::map<std::string, Bytes> batch;
    for (std::int64_t i = start; i < std::min(entries, start + kBatch); ++i) {
      // Sizes run from 64 to 127 bytes.
      Bytes tile(64 + rng() % 64);
      for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
      batch.emplace(KeyOf(i), std::move(tile));
    }
    if (auto s = (*store)->Append(batch); !s) throw std::runtime_error(s.error().text());
  }
}

// Peak resident memory of this process image in KiB. ru_maxrss would do in
// the parent, but exec keeps the spawning process's peak in it.
long PeakKib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // sscanf returns 1 only on the line that starts with this label; the other lines fail to match
    // and leave kib at 0, which is also the result if the label never appears.
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// The index length from the file's last four bytes (little-endian), as
// every reader of the format starts; 0 when it cannot be read.
// Whether `size` bytes at `offset` were read whole, by one positioned read.
bool ReadAt(int fd, void* into, std::size_t size, std::int64_t offset) {
  // One call may deliver fewer bytes than asked for. That counts as failure here and is not
  // retried, so the time of a read is the time of a single call.
  auto n = platform::ReadSomeAt(fd, static_cast<std::uint64_t>(offset),
                                std::span(static_cast<std::byte*>(into), size));
  return n && *n == size;
}

std::uint32_t IndexLength(int fd, std::int64_t file_size) {
  std::uint8_t len[4];
  if (!ReadAt(fd, len, 4, file_size - 4)) return 0;
  // Bytes 10 27 00 00 (hex) give 0x2710, or 10000. The top byte is widened to unsigned first,
  // because as an int a value of 128 or more would be shifted into the sign bit.
  return len[0] | len[1] << 8 | len[2] << 16 | static_cast<std::uint32_t>(len[3]) << 24;
}

// Child mode: open the store (or not), print the open time, exit.
int OpenOnly(const char* path, bool open) {
  const auto start = Clock::now();
  if (open) {
    auto store = Store::OpenStore(path, BenchKey());
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().text().c_str());
      return 1;
    }
    // RunChild parses this line: seconds, entry count, peak KiB. The store is still open here, and
    // errors go to stderr so that they cannot mix with the numbers.
    std::printf("%.6f %lld %ld\n", Seconds(Clock::now() - start),
                static_cast<long long>((*store)->Count()), PeakKib());
  } else {
    // Same three fields as the opening child, so one parser serves both. The peak is what the
    // process needs without a store, and main subtracts it.
    std::printf("0 0 %ld\n", PeakKib());
  }
  return 0;
}

// The anchor loader: simdjson on-demand into a reserved std::unordered_map,
// reading the index the way OpenStore must (frame, then the JSON text).
int BaselineOnly(const char* path) {
  const auto start = Clock::now();
  const auto opened = platform::OpenForReading(path);
  if (!opened) return 1;
  const int fd = *opened;
  const auto size = static_cast<std::int64_t>(fs::file_size(path));
  const std::uint32_t l = IndexLength(fd, size);
  if (l == 0) return 1;
  // simdjson reads a little past the end of its input, and padded_string allocates the extra room
  // for that.
  simdjson::padded_string text(l);
  // The index text sits directly before the four length bytes: in a file of 1000 bytes with an
  // index of 300, it starts at 696.
  if (!ReadAt(fd, text.data(), l, size - 4 - l)) return 1;
  platform::CloseFile(fd);
  simdjson::ondemand::parser parser;
  auto doc = parser.iterate(text);
  auto object = doc.get_object();
  std::unordered_map<std::string, orlenta::tiles::storeEntry> index;
  // count_fields walks the whole object once and rewinds it, so the loop below still starts at the
  // first field. The extra pass buys a table that need not rehash while it fills.
  index.reserve(object.count_fields().value());
  for (auto field : object) {
    // The view points into the parser's own buffer; the emplace below copies it into a string that
    // the map owns.
    std::string_view key = field.unescaped_key().value();
    auto entry = field.value().get_object();
    orlenta::tiles::storeEntry e;
    e.Offset = static_cast<std::uint32_t>(entry["offset"].get_uint64().value());
    e.Size = static_cast<std::uint32_t>(entry["size"].get_uint64().value());
    index.emplace(key, e);
  }
  std::printf("%.6f %lld %ld\n", Seconds(Clock::now() - start),
              static_cast<long long>(index.size()), PeakKib());
  return 0;
}

struct ChildRun {
  // Measured by the child around its own work, so process start and exit are left out, unlike in
  // cpu_seconds.
  double seconds = 0;
  long max_rss_kib = 0;
  // User and system time of the whole child: on a busy machine it moves
  // less with the other load than the wall time does.
  double cpu_seconds = 0;
};

// Runs this same executable in one of the modes main checks first; mode and path are its only
// arguments, which gives the argc of 3 expected there. Throws if the child cannot start, fails or
// prints something else.
ChildRun RunChild(const std::string& self, const fs::path& path, std::string mode) {
  // A new process rather than fork: the child's peak memory must not start
  // from this (large) process's.
  platform::ChildSpec launch;
  launch.Program = self;
  launch.Args = {std::move(mode), platform::Utf8Path(path)};
  launch.ShareStandardError = true;
  auto child = platform::ChildProcess::Spawn(launch);
  if (!child) throw std::runtime_error("spawn");
  const int out = (*child)->TakeStdout();
  // Nothing signals this, so the reads below wait only for output or the end of the pipe.
  platform::PipeWake never;
  std::string text;
  std::byte buf[128];
  // Drained to the end before Wait, since a child blocked on a full pipe would never exit. An
  // empty read means that the child has closed its end.
  while (auto n = platform::ReadPipe(out, buf, never)) {
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
  platform::CloseFile(out);
  const auto end = (*child)->Wait();
  if (text.empty() || !end || !end->Succeeded()) throw std::runtime_error("child failed");
  double seconds = 0;
  long long count = 0;
  long peak = 0;
  if (std::sscanf(text.c_str(), "%lf %lld %ld", &seconds, &count, &peak) != 3)
    throw std::runtime_error("child output");
  return {seconds, peak, std::chrono::duration<double>(end->CpuTime).count()};
}

// The floor for any open: file open, length lookup, buffer allocation and one read, with no
// parsing.
double ReadIndexBytes(const fs::path& path) {
  const auto start = Clock::now();
  const int fd = platform::OpenForReading(path).value_or(-1);
  const auto size = static_cast<std::int64_t>(fs::file_size(path));
  const std::uint32_t l = IndexLength(fd, size);
  std::vector<char> index(l);
  (void)ReadAt(fd, index.data(), l, size - 4 - l);
  platform::CloseFile(fd);
  return Seconds(Clock::now() - start);
}

// Calls per second of fn(i) over about `seconds`, on `threads` threads.
template <class Fn>
double Throughput(int threads, double seconds, Fn fn) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Seeds differ between threads but repeat from call to call, so two measurements with the
      // same thread count draw the same random sequences.
      std::mt19937_64 rng(t + 1);
      long n = 0;
      // Relaxed is enough because the flag guards no other data; the joins below make the totals
      // visible.
      while (!stop.load(std::memory_order_relaxed)) {
        // Checking the flag once per 256 calls keeps its cost out of the rate. A thread may run up
        // to one block past the stop.
        for (int k = 0; k < 256; ++k) fn(rng());
        n += 256;
      }
      // Added once per thread, so that the threads do not contend for the counter while they are
      // being timed.
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  // The clock is read after the joins, so calls finished after the stop are divided by the time
  // they really took.
  return static_cast<double>(total.load()) / Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes must return before the option parsing below; otherwise a child would run the
  // whole benchmark and spawn children itself.
  if (argc == 3 && std::strcmp(argv[1], "--open-only") == 0) return OpenOnly(argv[2], true);
  if (argc == 3 && std::strcmp(argv[1], "--idle-only") == 0) return OpenOnly(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--baseline-only") == 0) return BaselineOnly(argv[2]);

  std::int64_t entries = 1'000'000;
  fs::path dir = fs::temp_directory_path() / "orlenta-bench-store-open";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--entries") == 0 && i + 1 < argc)
      entries = std::atoll(argv[++i]);
    else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
      dir = argv[++i];
    else if (std::strcmp(argv[i], "--keep") == 0)
      keep = true;
  }
  // The entry count is part of the name, so a store left by an earlier run is reused only for the
  // same count.
  const fs::path path = dir / fmt::format("store-{}.dat", entries);
  try {
    if (!fs::exists(path)) {
      fs::create_directories(dir);
      const auto start = Clock::now();
      Build(path, entries);
      fmt::print("built {} entries in {:.2f} s ({} bytes)\n", entries,
                 Seconds(Clock::now() - start), fs::file_size(path));
    }
    const auto self_path = platform::ExecutablePath();
    if (!self_path) throw std::runtime_error("executable path");
    const std::string self = platform::Utf8Path(*self_path);
    // Alternating, so that a noisy moment hurts both alike.
    std::vector<ChildRun> runs, baseline;
    for (int r = 0; r < 3; ++r) {
      runs.push_back(RunChild(self, path, "--open-only"));
      baseline.push_back(RunChild(self, path, "--baseline-only"));
    }
    auto by_time = [](auto& a, auto& b) { return a.seconds < b.seconds; };
    std::sort(runs.begin(), runs.end(), by_time);
    std::sort(baseline.begin(), baseline.end(), by_time);
    const ChildRun idle = RunChild(self, path, "--idle-only");
    double read_only = 1e9;
    for (int r = 0; r < 3; ++r) read_only = std::min(read_only, ReadIndexBytes(path));
    // Index 1 of three sorted runs is the median: 0.41, 0.39 and 0.50 s give 0.41.
    const auto& median = runs[1];
    fmt::print(
        "open {} entries: {:.0f} ms (median of 3); reading the index bytes alone: {:.0f} ms; ratio "
        "{:.1f}\n",
        entries, median.seconds * 1e3, read_only * 1e3, median.seconds / read_only);
    const std::uint32_t index_bytes = [&] {
      const int fd = platform::OpenForReading(path).value_or(-1);
      const std::uint32_t length = IndexLength(fd, static_cast<std::int64_t>(fs::file_size(path)));
      platform::CloseFile(fd);
      return length;
    }();
    const auto& base = baseline[1];
    fmt::print(
        "baseline (simdjson on-demand into a reserved std::unordered_map): {:.0f} ms, peak {:.1f} "
        "MiB\n",
        base.seconds * 1e3, base.max_rss_kib / 1024.0);
    // Peaks are in KiB and the index length in bytes, hence the factor 1024: a peak of 204,800 KiB
    // over an idle 4,096 with 100 MiB of index text gives 1.96.
    fmt::print(
        "OpenStore / baseline: time {:.2f} (goal <= 0.50), peak memory {:.2f}; "
        "OpenStore peak above idle / index text ({:.1f} MiB): {:.2f} (goal <= 2.0)\n",
        median.seconds / base.seconds,
        static_cast<double>(median.max_rss_kib) / static_cast<double>(base.max_rss_kib),
        index_bytes / 1048576.0, (median.max_rss_kib - idle.max_rss_kib) * 1024.0 / index_bytes);
    // Takes a copy because the order by processor time can differ from that by wall time, and
    // sorting runs or baseline in place would change what the references median and base point to.
    auto cpu_median = [](std::vector<ChildRun> v) {
      std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.cpu_seconds < b.cpu_seconds; });
      return v[1].cpu_seconds;
    };
    const double open_cpu = cpu_median(runs);
    const double base_cpu = cpu_median(baseline);
    fmt::print(
        "processor time of the whole process (median of 3): OpenStore {:.0f} ms, baseline "
        "{:.0f} ms, ratio {:.2f}\n",
        open_cpu * 1e3, base_cpu * 1e3, open_cpu / base_cpu);
    std::printf("RESULT %.6f %ld %.6f %ld %.6f %ld %u %.6f %.6f\n", median.seconds,
                median.max_rss_kib, base.seconds, base.max_rss_kib, read_only, idle.max_rss_kib,
                index_bytes, open_cpu, base_cpu);
    fmt::print(
        "peak memory of the opening process: {:.1f} MiB; idle process: {:.1f} MiB; "
        "store: {:.1f} MiB ({:.0f} bytes per entry)\n",
        median.max_rss_kib / 1024.0, idle.max_rss_kib / 1024.0,
        (median.max_rss_kib - idle.max_rss_kib) / 1024.0,
        (median.max_rss_kib - idle.max_rss_kib) * 1024.0 / static_cast<double>(entries));

    // Opened in this process only now; the memory figures above come from the children and are not
    // affected.
    auto store = Store::OpenStore(path, BenchKey());
    if (!store) throw std::runtime_error(store.error().text());
    const auto all = (*store)->Entries();
    std::vector<std::string> keys;
    keys.reserve(all.size());
    for (const auto& [k, e] : all) keys.push_back(k);
    std::vector<orlenta::tiles::storeEntry> spots;
    // Same order as keys, so one random number selects the same tile in both loops below.
    for (const auto& k : keys) spots.push_back(all.at(k));
    const int fd = platform::OpenForReading(path).value_or(-1);
    for (int threads : {1, 2}) {
      const double gets = Throughput(threads, 2.0, [&](std::uint64_t r) {
        auto tile = (*store)->Get(keys[r % keys.size()]);
        if (!tile) std::abort();
      });
      const double reads = Throughput(threads, 2.0, [&](std::uint64_t r) {
        const auto& e = spots[r % spots.size()];
        // Allocated anew for each call, so the plain read also pays for a buffer.
        Bytes buf(e.Size);
        // Each read carries its own offset, so the threads can share one descriptor without moving
        // a common file position.
        if (!ReadAt(fd, buf.data(), e.Size, e.Offset)) std::abort();
      });
      fmt::print(
          "Get, {} thread(s): {:.0f} tiles/s; plain pread of the same bytes: {:.0f}/s; ratio "
          "{:.2f}\n",
          threads, gets, reads, gets / reads);
    }
    platform::CloseFile(fd);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_store_open: {}\n", e.what());
    return 1;
  }
  // The store object ended with the try block, so it is gone before its file is deleted. The
  // directory stays, and without --keep a file that was found and not built is removed as well.
  if (!keep) fs::remove(path);
  return 0;
}
