// The text of a JSON string literal, as the resolve answer's decoder reads
// it: escapes decoded; each byte that is not part of valid UTF-8 becomes
// U+FFFD; a \uD800-\uDBFF escape not directly followed by a \uDC00-\uDFFF
// escape, and a \uDC00-\uDFFF escape not preceded by one, become U+FFFD (the
// escape after an unpaired high surrogate is read on its own).
#pragma once

#include <string>
#include <string_view>

namespace zelk::provider {

// `raw` is what stands between the quotes of a literal that passed
// checkJsonSyntax.
std::string decodeJsonStringLiteral(std::string_view raw);

}  // namespace zelk::provider
