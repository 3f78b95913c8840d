#include "http/access_log.h"

#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"
#include "platform/clock.h"

namespace orlenta::http {
namespace {

// "-" for a field the client did not send, as the format has it.
std::string quotedOrDash(std::string_view text) {
  return text.empty() ? std::string("\"-\"") : base::Quoted(text);
}

std::string requestLine(const base::AnsweredRequest& answer) {
  if (answer.Method.empty()) return "\"-\"";
  return base::Quoted(fmt::format("{} {} HTTP/{}.{}", answer.Method, answer.Target,
                                  answer.Version / 10, answer.Version % 10));
}

// [02/Jan/2027:06:15:00 +0800]
std::string localTime(std::chrono::system_clock::time_point when) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const platform::LocalCalendar calendar =
      platform::LocalTime(std::chrono::system_clock::to_time_t(when))
          .value_or(platform::LocalCalendar{});
  const std::tm& t = calendar.Fields;
  const long offset = calendar.UtcOffsetSeconds;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  // Month names in English whatever the locale, as log readers expect.
  return fmt::format("[{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}]", t.tm_mday,
                     kMonths[static_cast<std::size_t>(t.tm_mon) % 12], t.tm_year + 1900, t.tm_hour,
                     t.tm_min, t.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

std::string CombinedLogLine(const base::AnsweredRequest& answer,
                            std::chrono::system_clock::time_point when) {
  const std::string bytes = answer.BodyBytes == 0 ? "-" : std::to_string(answer.BodyBytes);
  return fmt::format("{} - - {} {} {} {} {} {}", answer.Peer.empty() ? "-" : answer.Peer,
                     localTime(when), requestLine(answer), answer.Status, bytes,
                     quotedOrDash(answer.Referer), quotedOrDash(answer.UserAgent));
}

}  // namespace orlenta::http
