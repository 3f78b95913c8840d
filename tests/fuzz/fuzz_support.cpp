/*
 * Gives each fuzz process one scratch folder, whole-file reads and writes, a fixed store key and a
 * way to stop. The folder is made on the first ScratchDir call and deleted by the destructor of a
 * static object, which a stop through Fail does not run.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orlenta::fuzz {
namespace {

std::filesystem::path MakeScratchDir() {
  // In memory where the system offers it, else the temporary folder.
  for (const std::filesystem::path base :
       {std::filesystem::path("/dev/shm"), std::filesystem::temp_directory_path()}) {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string, and it
    // then holds the real folder name.
    std::string pattern = (base / "orlenta-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  }
  Fail("cannot make a scratch folder");
}

struct Scratch {
  std::filesystem::path path = MakeScratchDir();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& ScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

void WriteBytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) Fail("cannot write a scratch file");
}

void WriteBytes(const std::filesystem::path& path, std::string_view text) {
  WriteBytes(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A file that cannot be opened reads as an empty string, not as a failure.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

tiles::StoreKey FuzzKey() {
  tiles::StoreKey key;
  key.Key = "0123456789abcdef0123456789abcdef";
  for (std::size_t i = 0; i < key.IV.size(); ++i) key.IV[i] = static_cast<std::uint8_t>(0xF0 + i);
  return key;
}

void Fail(std::string_view what) {
  // A string_view need not end in a NUL, so its length is passed as the precision.
  std::fprintf(stderr, "invariant failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace orlenta::fuzz
