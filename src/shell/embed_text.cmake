# Build-time step: writes a C++ source whose function returns a text file's
# bytes, so that text can live in a file of its own language.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_text.cmake
# The function is `std::string_view orlenta::shell::<name>()`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# 24 bytes a line, each as 0xNN.
string(REPEAT "[0-9a-f]" 48 line)
string(REGEX REPLACE "(${line})" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${lines}")
get_filename_component(source "${INPUT}" NAME)
file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT [=[
// Generated from @source@; do not edit.
#include <string_view>

namespace orlenta::shell {
namespace {
constexpr unsigned char kBytes[] = {
@bytes@0};
}  // namespace

std::string_view @FUNCTION@() {
  return std::string_view(reinterpret_cast<const char*>(kBytes), @size@);
}

}  // namespace orlenta::shell
]=])
