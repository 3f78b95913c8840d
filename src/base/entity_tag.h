// Entity-tag conditions of HTTP requests.
#pragma once

#include <string_view>

namespace orlenta::base {

// Whether an If-None-Match field value holds for a representation whose
// entity tag is `"<opaque>"`: true for "*" and for a list naming the tag,
// weak or strong (the weak comparison that If-None-Match calls for). A value
// that is not a well-formed list of entity tags names nothing.
bool IfNoneMatchNames(std::string_view field, std::string_view opaque);

}  // namespace orlenta::base
