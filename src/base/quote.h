// Double-quoted, escaped rendering of arbitrary bytes for messages (the "%q"
// of our message texts): printable characters stay as they are, quotes and
// backslashes are escaped, everything else becomes \a \b \f \n \r \t \v,
// \xNN for single bytes, or \uNNNN / \UNNNNNNNN for unprintable code points.
#pragma once

#include <string>
#include <string_view>

namespace orlenta::base {

std::string Quoted(std::string_view bytes);

}  // namespace orlenta::base
