// Double-quoted rendering of arbitrary bytes for error texts.
//
// Printable characters stay as they are; `"` and `\` are escaped; control
// characters become \a \b \f \n \r \t \v or \xHH; other non-printable code
// points become \uHHHH or \UHHHHHHHH; each byte that is not part of valid
// UTF-8 becomes \xHH. Hex digits are lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::provider {

std::string quoteText(std::string_view text);

// True when a code point is shown as itself. Letters, marks, numbers,
// punctuation, symbols and the ASCII space are; controls, format
// characters, separators other than the ASCII space, surrogates, private-use
// code points and noncharacters are not. Unassigned code points outside
// those ranges count as printable.
bool isPrintableCodePoint(char32_t c);

// Decodes one UTF-8 sequence at the start of `text`. Returns its length, or
// 0 when the first byte does not start a valid, complete, shortest-form
// sequence (surrogates excluded).
std::size_t decodeUtf8(std::string_view text, char32_t& out);

// Appends the UTF-8 encoding of `c`.
void appendUtf8(std::string& out, char32_t c);

}  // namespace zelk::provider
