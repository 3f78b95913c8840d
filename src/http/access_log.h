// The access log line of one answer, in the combined log format that log
// analysers and operators of web servers read:
//   127.0.0.1 - - [02/Jan/2027:06:15:00 +0800] "GET /m/1/0/0.webp HTTP/1.1" 200 5120 "-"
//   "curl/7.88.1"
// The request line, the referrer and the user agent come from the client, so
// each is quoted with its quotes, backslashes and control bytes escaped: a
// client cannot forge a second line or a field. Nothing of a body is logged,
// and no request of this server carries a secret.
#pragma once

#include <chrono>
#include <string>

#include "base/http_reply.h"

namespace orlenta::http {

// The line, without its line feed; `when` is shown in local time.
std::string CombinedLogLine(const base::AnsweredRequest& answer,
                            std::chrono::system_clock::time_point when);

}  // namespace orlenta::http
