/*
 * Runs checkJsonSyntax() over two tables, one of texts that must pass and one pairing each faulty
 * text with its exact message. Whole messages are compared, so a change to the wording, to the
 * byte shown or to the state in which a fault is noticed makes a case fail.
 */
#include "internal/provider/json_syntax_check.h"

#include <gtest/gtest.h>

namespace zelk::provider {
namespace {

TEST(JsonSyntaxCheck, ValidTexts) {
  // The raw FF byte passes because the check does not judge UTF-8 inside strings. The last text
  // opens exactly 10000 arrays, the deepest nesting allowed.
  const std::string texts[] = {
      "{}",
      " \t\r\n{ } \n",
      "null",
      "[]",
      "[ ]",
      "0",
      "-0.5e+10",
      "1E3",
      "\"\"",
      "{\"a\":[1,true,false,null,{\"b\":\"c\"}]}",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"",
      "\"raw \xFF bytes \xC3\xA9 allowed in strings\"",
      std::string(10000, '[') + std::string(10000, ']'),
  };
  for (const std::string& text : texts) {
    const base::Status got = checkJsonSyntax(text);
    // EXPECT rather than ASSERT lets the loop go on, so one run shows every text that fails; the
    // text is printed to identify it.
    EXPECT_TRUE(got.ok()) << text << ": " << got.error();
  }
}

TEST(JsonSyntaxCheck, Errors) {
  // Some messages follow from how the scan works. "1." and "tru" are blamed on a blank because the
  // end of input is scanned as one. The byte order mark shows as U+00EF, since only its first byte
  // EF is read, as a code point of its own. The last text has one bracket more than the limit.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"{\"secrets\":{\"a\":\"b\"}", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\":1}x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"null,", "invalid character ',' after top-level value"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\\qb\"", "invalid character 'q' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"Null", "invalid character 'N' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    const base::Status got = checkJsonSyntax(c.text);
    EXPECT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zelk::provider
