// Rewrites a syntactically valid JSON text into a form a strict UTF-8 JSON
// parser accepts, without changing what it decodes to here:
//   - inside string literals each byte that is not part of valid UTF-8
//     becomes U+FFFD;
//   - a \uD800-\uDBFF escape not directly followed by a \uDC00-\uDFFF
//     escape, and a \uDC00-\uDFFF escape not preceded by one, becomes \uFFFD;
//     the escape that follows an unpaired high surrogate is read on its own;
//   - every number becomes 0 (only its kind matters, and out-of-range
//     numbers must not fail the parse).
#pragma once

#include <string>
#include <string_view>

namespace zelk::provider {

// `text` must have passed checkJsonSyntax.
std::string normalizeJsonText(std::string_view text);

}  // namespace zelk::provider
