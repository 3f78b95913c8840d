// Checks that bytes a server sent are a sequence of well-formed HTTP/1.1
// responses: status line, fields without stray control characters, exactly
// one numeric Content-Length, bodies of that length, nothing after a
// "Connection: close" response. HEAD answers carry no body: a response head
// followed directly by the next one (or the end) counts as one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlenta::fuzz {

struct HttpCheck {
  int responses = 0;
  std::optional<std::string> problem;  // the first malformation found
};

// `truncated_ok`: the connection was reset, so the last response may be cut.
HttpCheck CheckResponses(std::string_view bytes, bool truncated_ok);

}  // namespace orlenta::fuzz
