// Double-quoted string literals in the style of Go's %q verb.
#pragma once

#include <string>
#include <string_view>

namespace zelk::base {

// `text` in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \",
// other control bytes as \xNN, invalid UTF-8 bytes as \xNN, and
// non-printable characters as \uNNNN or \UNNNNNNNN (lower-case hex).
// Printable characters, non-ASCII ones included, are kept as they are.
// Non-printable here means control, format, separator (other than the
// ASCII space), private-use, surrogate and non-character code points.
std::string goQuote(std::string_view text);

}  // namespace zelk::base
