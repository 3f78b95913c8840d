// Text files compiled into the program at build time by embed_text.cmake;
// each function returns one file's bytes.
#pragma once

#include <string_view>

namespace orlenta::shell {

std::string_view BridgeScriptSource();  // src/shell/bridge_script.js
std::string_view IconSvg();             // packaging/orlenta.svg

}  // namespace orlenta::shell
