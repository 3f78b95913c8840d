#include "http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace orlenta::http {

namespace http = boost::beast::http;

RequestParser::RequestParser(std::string& method, std::string& target, RequestFields& fields)
    : method_(method), target_(target), fields_(fields) {
  // A request refused before its line was read must not show the last one's.
  method_.clear();
  target_.clear();
  fields_.IfNoneMatch.clear();
  fields_.Host.clear();
  fields_.ForwardedProto.clear();
  fields_.ForwardedHost.clear();
  fields_.Referer.clear();
  fields_.UserAgent.clear();
  fields_.PreflightMethod.clear();
  fields_.PreflightHeaders.clear();
  header_limit(kRequestHeadLimit);
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(field name, string_view name_text, string_view value,
                                  error_code&) {
  switch (name) {
    case field::host:
      if (++hosts_ == 1) fields_.Host.assign(value.data(), value.size());
      break;
    case field::referer:
      if (!referer_seen_) fields_.Referer.assign(value.data(), value.size());
      referer_seen_ = true;
      break;
    case field::user_agent:
      if (!user_agent_seen_) fields_.UserAgent.assign(value.data(), value.size());
      user_agent_seen_ = true;
      break;
    case field::if_none_match:
      if (!fields_.IfNoneMatch.empty()) fields_.IfNoneMatch.append(", ");
      fields_.IfNoneMatch.append(value.data(), value.size());
      break;
    case field::unknown:
      // Beast knows neither X-Forwarded field by name.
      if (!forwarded_proto_seen_ && boost::beast::iequals(name_text, "X-Forwarded-Proto")) {
        forwarded_proto_seen_ = true;
        fields_.ForwardedProto.assign(value.data(), value.size());
      } else if (!forwarded_host_seen_ && boost::beast::iequals(name_text, "X-Forwarded-Host")) {
        forwarded_host_seen_ = true;
        fields_.ForwardedHost.assign(value.data(), value.size());
      }
      break;
    case field::access_control_request_method:
      if (!preflight_method_seen_) {
        preflight_method_seen_ = true;
        fields_.PreflightMethod.assign(value.data(), value.size());
      }
      break;
    case field::access_control_request_headers:
      if (!fields_.PreflightHeaders.empty()) fields_.PreflightHeaders.append(", ");
      fields_.PreflightHeaders.append(value.data(), value.size());
      break;
    case field::content_length: content_length_ = true; break;
    case field::transfer_encoding:
      ++transfer_encodings_;
      chunked_only_ = transfer_encodings_ == 1 && boost::beast::iequals(value, "chunked");
      break;
    default: break;
  }
}

// Every way in which two parties could frame the request differently is
// refused, and the connection then closes: a body read one way by a proxy
// and another way here would let a second, hidden request through.
void RequestParser::on_header_impl(error_code& ec) {
  if (transfer_encodings_ > 0 && content_length_) {
    refusal_ = 400;
  } else if (transfer_encodings_ > 0 && !chunked_only_) {
    refusal_ = 501;
  } else if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11)) {
    refusal_ = 400;
  }
  if (refusal_ != 0) ec = http::error::bad_value;
}

unsigned RequestParser::RefusalFor(const error_code& ec) const {
  if (refusal_ != 0) return refusal_;
  if (ec.category() != make_error_code(http::error::bad_target).category()) return 0;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec == http::error::header_limit) return 431;
  // The parser stops at a second Transfer-Encoding after "chunked", or at
  // one after Content-Length, before this class sees the field.
  if (ec == http::error::bad_transfer_encoding) return content_length_ ? 400 : 501;
  return 400;
}

}  // namespace orlenta::http
