// Build-time tool: writes a C++ source that holds every file of a folder as
// a byte array, with the table EmbeddedPageFiles() returns.
//   orlenta_embed_files <folder> <output.cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <output.cpp>\n", argv[0]);
    return 2;
  }
  fs::path folder = argv[1];
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "embed: cannot list %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::ranges::sort(files);

  std::ostringstream out;
  out << "// Generated from " << folder.string() << "; do not edit.\n"
      << "#include \"shell/page_files.h\"\n\nnamespace orlenta::shell {\nnamespace {\n";
  std::vector<std::pair<std::string, std::size_t>> table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "embed: cannot read %s\n", files[i].c_str());
      return 1;
    }
    out << "const unsigned char file" << i << "[] = {";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      if (k % 24 == 0) out << "\n";
      out << static_cast<unsigned>(bytes[k]) << ',';
    }
    if (bytes.empty()) out << "0";
    out << "\n};\n";
    table.emplace_back(fs::relative(files[i], folder).generic_string(), bytes.size());
  }
  out << "const PageFile kFiles[] = {\n";
  for (std::size_t i = 0; i < table.size(); ++i) {
    out << "    {" << literal(table[i].first) << ", file" << i << ", " << table[i].second << "},\n";
  }
  if (table.empty()) out << "    {\"\", nullptr, 0},\n";
  out << "};\n}  // namespace\n\nstd::span<const PageFile> EmbeddedPageFiles() {\n"
      << "  return std::span<const PageFile>(kFiles, " << table.size() << ");\n}\n\n"
      << "}  // namespace orlenta::shell\n";

  std::string text = out.str();
  std::ifstream old(argv[2], std::ios::binary);
  std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous == text) return 0;
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.good()) {
    std::fprintf(stderr, "embed: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
