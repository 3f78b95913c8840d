/*
 * Cuts output chunks into lines and hands the non-empty ones to the manager's raw log.
 */
#include "tunnel/log_writer.h"

#include "tunnel/manager.h"

namespace orlenta::tunnel {

std::string_view trimCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(trimCR(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // "a\r\nb" gives "a" and "b"; "a\n" gives only "a", with no empty line after it.
  if (start < text.size()) lines.push_back(trimCR(text.substr(start)));
  return lines;
}

std::size_t logWriter::Write(std::string_view chunk) {
  std::string_view level = stream_ == "err" ? "warn" : "info";
  for (std::string_view line : splitLines(chunk)) {
    // A lone "\r\n" is dropped too, as trimCR has already emptied it.
    if (line.empty()) continue;
    std::string text = "cloudflared: ";
    text.append(line);
    manager_.logRaw(level, std::move(text));
  }
  return chunk.size();
}

}  // namespace orlenta::tunnel
