// The wire between the injected bridge script and the shell. A call arrives
// as the JSON text {"name": <string>, "args": [...]}; its answer goes back as
// {"ok": true, "value": <result>} or {"ok": false, "error": <text>}, from
// which the script resolves or rejects the page's promise. Events go to the
// page as one script per batch.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace orlenta::shell {

struct CallRequest {
  std::string Name;
  boost::json::array Args;
};

base::Result<CallRequest> ParseCallMessage(std::string_view message);

// Always valid UTF-8.
std::string ReplyEnvelope(const base::Result<boost::json::value>& result);

// One queued event: its name and its payload already encoded as JSON.
using QueuedEvent = std::pair<std::string, std::string>;

// A script that hands the whole batch, in order, to the bridge's listeners.
// Always valid UTF-8: log lines can carry a child process's raw bytes, the
// page's script engine takes UTF-8 only, and one bad byte must not lose a
// whole batch.
std::string EventBatchScript(std::span<const QueuedEvent> events);

}  // namespace orlenta::shell
