// Turns the child's output into log lines. Each chunk read from a stream is
// handled on its own, so a line that arrives split across two reads becomes
// two log lines; that keeps the log live without holding text back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orlenta::tunnel {

class Manager;

// Drops one carriage return from the end of `line`, if there is one.
std::string_view trimCR(std::string_view line);

// Splits at line feeds only; each line passes through trimCR. Text after the
// last line feed forms a last line. Lines may come out empty.
std::vector<std::string_view> splitLines(std::string_view text);

// The sink for one output stream of the child: "out" lines are logged at
// level info, "err" lines at level warn, each as "cloudflared: <line>".
class logWriter {
 public:
  logWriter(Manager& manager, std::string stream) : manager_(manager), stream_(std::move(stream)) {}

  // Logs every non-empty line of `chunk`; always reports the whole chunk as
  // written, whatever the logger did.
  std::size_t Write(std::string_view chunk);

 private:
  Manager& manager_;
  std::string stream_;
};

}  // namespace orlenta::tunnel
