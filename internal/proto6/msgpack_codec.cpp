// MessagePack DynamicValue bodies, decoded under the guidance of a type.
//
// The decoder accepts every form a MessagePack writer may choose (all
// integer and float widths, str and bin for strings, any extension as an
// unknown) and checks every length against the bytes left before using it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/proto6/decimal_number.h"
#include "internal/proto6/dynamic_value_codec.h"

namespace zelk::proto6 {

using framework::Type;
using framework::Value;

namespace {

// Containers and dynamic wrappers nested deeper than this are rejected.
constexpr int kMaxDepth = 64;
// Largest refinement payload of a refined unknown.
constexpr std::size_t kMaxRefinementBytes = 1024;
// Extension type of refined unknowns.
constexpr std::uint8_t kRefinedUnknownType = 12;

// Names the family of a code byte for error texts. The range tests depend on their order: `c <=
// 0x8F` means map only because 0x00 to 0x7F returned earlier. 0xC1 is the one byte that reaches
// the default.
const char* describeCode(std::uint8_t c) {
  if (c <= 0x7F || c >= 0xE0 || (c >= 0xCC && c <= 0xD3)) return "integer";
  if (c <= 0x8F || c == 0xDE || c == 0xDF) return "map";
  if (c <= 0x9F || c == 0xDC || c == 0xDD) return "array";
  if (c <= 0xBF || (c >= 0xD9 && c <= 0xDB)) return "string";
  switch (c) {
    case 0xC0:
      return "nil";
    case 0xC2:
    case 0xC3:
      return "bool";
    case 0xC4:
    case 0xC5:
    case 0xC6:
      return "binary";
    case 0xCA:
    case 0xCB:
      return "float";
    case 0xC7:
    case 0xC8:
    case 0xC9:
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8:
      return "extension";
    default:
      return "reserved byte";
  }
}

// 0xC7 to 0xC9 carry an explicit length, 0xD4 to 0xD8 imply it.
bool isExtension(std::uint8_t c) { return (c >= 0xC7 && c <= 0xC9) || (c >= 0xD4 && c <= 0xD8); }

// str or bin, both of which carry strings.
bool isStringCode(std::uint8_t c) {
  return (c >= 0xA0 && c <= 0xBF) || (c >= 0xD9 && c <= 0xDB) || (c >= 0xC4 && c <= 0xC6);
}

// Reads the buffer once from front to back with pos_ as cursor, choosing the reader by the
// expected type. A failed read records its message in error_ and passes false or an empty optional
// up to decodeTop. Nothing rewinds the cursor or clears the error, so each Decoder handles one
// buffer once.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  std::optional<Value> decodeTop(const Type& type) {
    std::optional<Value> v = decode(type, 0);
    // A value must use up the whole buffer: for a number, the bytes 01 02 decode to 1 but leave
    // one byte over, which is an error.
    if (v && pos_ != bytes_.size()) {
      fail("unexpected bytes after the value");
      return std::nullopt;
    }
    return v;
  }

  const std::string& error() const { return error_; }

 private:
  // --- errors -------------------------------------------------------------

  bool fail(const std::string& message) {
    // The innermost failure comes first and is the most precise, so later calls leave it alone.
    // The result is false in both cases, which lets readers write `return fail(...)`.
    if (!error_.empty()) return false;
    std::string where;
    for (const std::string& step : path_) where += step;
    error_ = where.empty() ? message : where + ": " + message;
    return false;
  }
  bool truncated() { return fail("unexpected end of data"); }
  bool mismatch(const char* expected, std::uint8_t code) {
    return fail(std::string(expected) + " expected, found " + describeCode(code));
  }

  // --- raw reads ----------------------------------------------------------

  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Leaves the cursor in place. decode() can therefore look at the code byte and still hand over
  // to a reader that starts with the same byte.
  bool peek(std::uint8_t& c) {
    if (remaining() < 1) return truncated();
    c = static_cast<std::uint8_t>(bytes_[pos_]);
    return true;
  }
  // The bytes must be there before the loop indexes them. Each step shifts by eight bits: 01 02
  // gives 1 * 256 + 2 = 258. `n` is at most 8, the size of `out`.
  bool readBigEndian(std::size_t n, std::uint64_t& out) {
    if (remaining() < n) return truncated();
    out = 0;
    for (std::size_t i = 0; i < n; ++i)
      out = (out << 8) | static_cast<std::uint8_t>(bytes_[pos_ + i]);
    pos_ += n;
    return true;
  }
  // The length is compared as a 64-bit number before it is narrowed to size_t. The result is a
  // view into the input, not a copy.
  bool readBytes(std::uint64_t n, std::string_view& out) {
    if (remaining() < n) return truncated();
    out = bytes_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // --- headers ------------------------------------------------------------

  // Reads a str or bin value.
  bool readString(std::string_view& out) {
    std::uint8_t c = 0;
    if (!peek(c)) return false;
    std::uint64_t n = 0;
    std::size_t width = 0;
    if (c >= 0xA0 && c <= 0xBF) {
      // The short form keeps the length in the low five bits: 0xA3 is a string of 3 bytes. `width`
      // stays 0, so no length bytes are read.
      n = c & 0x1F;
    } else if (c == 0xD9 || c == 0xC4) {
      width = 1;
    } else if (c == 0xDA || c == 0xC5) {
      width = 2;
    } else if (c == 0xDB || c == 0xC6) {
      width = 4;
    } else {
      return mismatch("string", c);
    }
    // Steps over the code byte only once it is known to be a string, so the length bytes or the
    // text come next.
    ++pos_;
    if (width != 0 && !readBigEndian(width, n)) return false;
    return readBytes(n, out);
  }

  bool readArrayHeader(std::uint64_t& n) {
    std::uint8_t c = 0;
    if (!peek(c)) return false;
    if (c >= 0x90 && c <= 0x9F) {
      ++pos_;
      // The short form holds the count in the low four bits, so 0x93 announces 3 elements.
      n = c & 0x0F;
    } else if (c == 0xDC || c == 0xDD) {
      ++pos_;
      if (!readBigEndian(c == 0xDC ? 2 : 4, n)) return false;
    } else {
      return mismatch("array", c);
    }
    // Every element takes at least one byte.
    if (n > remaining()) return truncated();
    return true;
  }

  // Leaves the cursor at the first key and `n` as the number of pairs. The bound against the bytes
  // left also means callers can double `n` without overflow.
  bool readMapHeader(std::uint64_t& n) {
    std::uint8_t c = 0;
    if (!peek(c)) return false;
    if (c >= 0x80 && c <= 0x8F) {
      ++pos_;
      n = c & 0x0F;
    } else if (c == 0xDE || c == 0xDF) {
      ++pos_;
      if (!readBigEndian(c == 0xDE ? 2 : 4, n)) return false;
    } else {
      return mismatch("map", c);
    }
    // Every entry takes at least two bytes.
    if (n > remaining() / 2) return truncated();
    return true;
  }

  // Reads an extension (the caller saw an extension code) and checks its
  // payload as an unknown value's refinements, which are otherwise ignored.
  bool readUnknown(int depth) {
    // Reads without a bounds check, relying on the caller having peeked this byte.
    std::uint8_t c = static_cast<std::uint8_t>(bytes_[pos_++]);
    std::uint64_t length = 0;
    switch (c) {
      case 0xD4:
        length = 1;
        break;
      case 0xD5:
        length = 2;
        break;
      case 0xD6:
        length = 4;
        break;
      case 0xD7:
        length = 8;
        break;
      case 0xD8:
        length = 16;
        break;
      default:
        // The explicit forms put a length of 1, 2 or 4 bytes ahead of the type byte; the fixed
        // forms go straight to the type byte.
        if (!readBigEndian(c == 0xC7 ? 1 : c == 0xC8 ? 2 : 4, length)) return false;
    }
    std::uint64_t extType = 0;
    if (!readBigEndian(1, extType)) return false;
    std::string_view payload;
    if (!readBytes(length, payload)) return false;
    // With a payload of at most one byte any extension type counts as a plain unknown, including
    // the D4 00 00 that the encoder writes.
    if (length <= 1) return true;
    if (extType != kRefinedUnknownType) return fail("unsupported extension type");
    if (length > kMaxRefinementBytes) return fail("unknown value refinements too long");
    // A second Decoder limited to the payload keeps a wrong entry count from reading into the
    // bytes that follow the extension. Its own error text is dropped in favour of the general one.
    Decoder refinements(payload);
    std::uint64_t entries = 0;
    if (!refinements.readMapHeader(entries)) return fail("invalid unknown value refinements");
    // Each entry is a key and a value, hence two skips. Passing depth on matters because a
    // refinement may contain another extension, which creates a further Decoder; the limit then
    // covers the whole chain.
    for (std::uint64_t i = 0; i < 2 * entries; ++i) {
      if (!refinements.skip(depth + 1)) return fail("invalid unknown value refinements");
    }
    return true;  // bytes after the refinement map are ignored
  }

  // Skips one value of any kind.
  bool skip(int depth) {
    if (depth > kMaxDepth) return fail("value nested too deeply");
    std::uint8_t c = 0;
    if (!peek(c)) return false;
    // Small integers, nil and the two booleans are complete in their code byte.
    if (c <= 0x7F || c >= 0xE0 || c == 0xC0 || c == 0xC2 || c == 0xC3) {
      ++pos_;
      return true;
    }
    std::string_view ignored;
    std::uint64_t ignoredNumber = 0;
    switch (c) {
      case 0xCC:
      case 0xD0:
        ++pos_;
        return readBigEndian(1, ignoredNumber);
      case 0xCD:
      case 0xD1:
        ++pos_;
        return readBigEndian(2, ignoredNumber);
      case 0xCE:
      case 0xD2:
      case 0xCA:
        ++pos_;
        return readBigEndian(4, ignoredNumber);
      case 0xCF:
      case 0xD3:
      case 0xCB:
        ++pos_;
        return readBigEndian(8, ignoredNumber);
      default:
        break;
    }
    // A skipped extension goes through the same checks as a decoded one, so a bad payload fails
    // here too.
    if (isExtension(c)) return readUnknown(depth);
    if (isStringCode(c)) return readString(ignored);
    std::uint64_t n = 0;
    if ((c >= 0x90 && c <= 0x9F) || c == 0xDC || c == 0xDD) {
      if (!readArrayHeader(n)) return false;
    } else if ((c >= 0x80 && c <= 0x8F) || c == 0xDE || c == 0xDF) {
      if (!readMapHeader(n)) return false;
      // From here on keys and values are skipped alike, so a map of 3 entries counts as 6 values.
      n *= 2;
    } else {
      // Every other code has been handled above, which leaves 0xC1 alone.
      return fail("invalid byte 0xC1");
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!skip(depth + 1)) return false;
    }
    return true;
  }

  // --- typed values -------------------------------------------------------

  std::optional<Value> decode(const Type& type, int depth) {
    // Checked on entry, so every recursive path, dynamic wrappers included, passes through it.
    if (depth > kMaxDepth) {
      fail("value nested too deeply");
      return std::nullopt;
    }
    std::uint8_t c = 0;
    if (!peek(c)) return std::nullopt;
    // Extensions and nil are handled before the type is looked at, since any type can be unknown
    // or null. The result takes the expected type, because the bytes carry none in these two
    // cases.
    if (isExtension(c)) {
      if (!readUnknown(depth)) return std::nullopt;
      return Value::unknown(type);
    }
    if (c == 0xC0) {
      ++pos_;
      return Value::null(type);
    }
    switch (type.kind()) {
      case Type::Kind::String: {
        std::string_view s;
        if (!readString(s)) return std::nullopt;
        return Value::string(std::string(s));
      }
      case Type::Kind::Number:
        return decodeNumber();
      case Type::Kind::Bool:
        // The code byte is the whole value here, so the cursor moves only after it has been
        // accepted.
        if (c != 0xC2 && c != 0xC3) {
          mismatch("bool", c);
          return std::nullopt;
        }
        ++pos_;
        return Value::boolean(c == 0xC3);
      case Type::Kind::Dynamic:
        return decodeDynamic(depth);
      case Type::Kind::List:
      case Type::Kind::Set:
      case Type::Kind::Tuple:
        return decodeSequence(type, depth);
      case Type::Kind::Map:
        return decodeMap(type, depth);
      case Type::Kind::Object:
        return decodeObject(type, depth);
    }
    fail("unsupported type");
    return std::nullopt;
  }

  // Brings every wire form to decimal text. Integers are printed directly, floats go through
  // floatNumber, and strings must pass canonicalDecimal.
  std::optional<Value> decodeNumber() {
    std::uint8_t c = 0;
    if (!peek(c)) return std::nullopt;
    if (c <= 0x7F) {
      ++pos_;
      return Value::number(std::to_string(c));
    }
    if (c >= 0xE0) {
      ++pos_;
      // Negative small integers are stored as one two's complement byte: 0xFF is 255 - 256 = -1
      // and 0xE0 is -32.
      return Value::number(std::to_string(static_cast<int>(c) - 256));
    }
    std::uint64_t raw = 0;
    switch (c) {
      case 0xCC:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        ++pos_;
        // The four codes stand in order of width, so the distance from the first gives the byte
        // count: 0xCE is 1 << 2 = 4 bytes.
        if (!readBigEndian(std::size_t{1} << (c - 0xCC), raw)) return std::nullopt;
        return Value::number(std::to_string(raw));
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD3: {
        ++pos_;
        const std::size_t width = std::size_t{1} << (c - 0xD0);
        if (!readBigEndian(width, raw)) return std::nullopt;
        // Sign-extend from `width` bytes.
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        // Moves the value's sign bit to bit 63 and shifts back arithmetically. For D0 FE the shift
        // is 56, and 0xFE comes back as -2; at eight bytes the shift is 0 and nothing changes.
        const auto value = static_cast<std::int64_t>(raw << shift) >> shift;
        return Value::number(std::to_string(value));
      }
      case 0xCA: {
        ++pos_;
        if (!readBigEndian(4, raw)) return std::nullopt;
        // Narrowing first makes the copy take the right four bytes whatever the byte order of the
        // machine.
        const auto bits = static_cast<std::uint32_t>(raw);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        // Widening a float to double is exact, so the digits printed are those of the float that
        // was sent.
        return floatNumber(static_cast<double>(f));
      }
      case 0xCB: {
        ++pos_;
        if (!readBigEndian(8, raw)) return std::nullopt;
        double d = 0;
        std::memcpy(&d, &raw, sizeof d);
        return floatNumber(d);
      }
      default:
        break;
    }
    // Text is a regular form for numbers: the encoder uses it for those that neither int64 nor a
    // double can hold exactly.
    if (!isStringCode(c)) {
      mismatch("number", c);
      return std::nullopt;
    }
    std::string_view text;
    if (!readString(text)) return std::nullopt;
    std::optional<std::string> canonical = canonicalDecimal(text);
    if (!canonical) {
      fail("invalid number text");
      return std::nullopt;
    }
    return Value::number(std::move(*canonical));
  }

  // NaN has no number value and is refused; infinities get their names, as they have no digits to
  // expand. Other values are written in full, so a double sent for 0.1 decodes to its 55 fraction
  // digits and not to "0.1".
  std::optional<Value> floatNumber(double d) {
    if (std::isnan(d)) {
      fail("NaN is not a valid number");
      return std::nullopt;
    }
    if (std::isinf(d)) return Value::number(d < 0 ? "-Infinity" : "Infinity");
    return Value::number(exactDecimal(d));
  }

  // Expects an array of the type as JSON text followed by the value, in that order, because the
  // value cannot be read without its type. Nil and unknown do not arrive here, as decode() has
  // already answered them.
  std::optional<Value> decodeDynamic(int depth) {
    std::uint64_t n = 0;
    if (!readArrayHeader(n)) return std::nullopt;
    if (n != 2) {
      fail("dynamic value must be a 2-element array");
      return std::nullopt;
    }
    std::string_view typeJson;
    if (!readString(typeJson)) return std::nullopt;
    std::optional<Type> type = Type::fromJson(typeJson);
    if (!type) {
      fail("invalid type of a dynamic value");
      return std::nullopt;
    }
    // The type read may itself be dynamic, so the extra level is what ends a chain of nested
    // wrappers.
    return decode(*type, depth + 1);
  }

  std::optional<Value> decodeSequence(const Type& type, int depth) {
    std::uint64_t n = 0;
    if (!readArrayHeader(n)) return std::nullopt;
    const bool tuple = type.kind() == Type::Kind::Tuple;
    // Has to precede the loop, where the tuple's element types are indexed by position.
    if (tuple && n != type.elements().size()) {
      fail("a tuple of " + std::to_string(type.elements().size()) + " elements is required (" +
           std::to_string(n) + " given)");
      return std::nullopt;
    }
    std::vector<Value> elements;
    // `n` was checked against the bytes left, so the reservation is bounded by the size of the
    // input rather than by a claimed count.
    elements.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      path_.push_back("[" + std::to_string(i) + "]");
      std::optional<Value> v = decode(tuple ? type.elements()[i] : type.element(), depth + 1);
      path_.pop_back();
      if (!v) return std::nullopt;
      elements.push_back(std::move(*v));
    }
    return built(Value::sequence(type, std::move(elements)));
  }

  std::optional<Value> decodeMap(const Type& type, int depth) {
    std::uint64_t n = 0;
    if (!readMapHeader(n)) return std::nullopt;
    std::map<std::string, Value> entries;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view key;
      if (!readString(key)) return std::nullopt;
      // Keys are configuration data: paths name the map, not the key.
      path_.push_back("[...]");
      std::optional<Value> v = decode(type.element(), depth + 1);
      path_.pop_back();
      if (!v) return std::nullopt;
      // The key is copied into the map because `key` is only a view of the input. emplace refuses
      // a second entry with the same key, and that refusal becomes the error.
      if (!entries.emplace(std::string(key), std::move(*v)).second) {
        fail("duplicate map key");
        return std::nullopt;
      }
    }
    return built(Value::map(type.element(), std::move(entries)));
  }

  std::optional<Value> decodeObject(const Type& type, int depth) {
    std::uint64_t n = 0;
    if (!readMapHeader(n)) return std::nullopt;
    const auto& attributeTypes = type.attributes();
    // Unlike the JSON form, missing attributes are not filled in. The right count, together with
    // the checks below that every key is known and none repeats, means that each attribute is
    // present.
    if (n != attributeTypes.size()) {
      fail("an object with " + std::to_string(attributeTypes.size()) + " attributes is required (" +
           std::to_string(n) + " given)");
      return std::nullopt;
    }
    std::map<std::string, Value> attributes;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view key;
      if (!readString(key)) return std::nullopt;
      auto it = attributeTypes.find(std::string(key));
      if (it == attributeTypes.end()) {
        fail("unsupported attribute");
        return std::nullopt;
      }
      path_.push_back("." + it->first);
      std::optional<Value> v = decode(it->second, depth + 1);
      path_.pop_back();
      if (!v) return std::nullopt;
      if (!attributes.emplace(it->first, std::move(*v)).second) {
        fail("duplicate attribute \"" + it->first + "\"");
        return std::nullopt;
      }
    }
    return built(Value::object(type, std::move(attributes)));
  }

  // A Value factory's result, its type check turned into a decode error.
  std::optional<Value> built(base::Result<Value> value) {
    // Moves the value out of the by-value parameter.
    if (value) return std::move(value).value();
    fail("value does not match its type");
    return std::nullopt;
  }

  // Not owned: the caller's buffer must outlive the Decoder.
  std::string_view bytes_;
  // Must not pass the end of bytes_, since remaining() is an unsigned subtraction and would wrap.
  // Each single step therefore follows a successful peek, and each longer one a length check.
  std::size_t pos_ = 0;
  std::vector<std::string> path_;
  std::string error_;
};

// --- encoding ---------------------------------------------------------------

class Encoder {
 public:
  // Empties the buffer into the result, so it belongs after the last encode().
  std::string take() { return std::move(out_); }

  // Appends one complete value for each call, which the counts in the surrounding headers depend
  // on. `slot` is the type declared at this position and decides the layout; the value's own type
  // matters where the slot is dynamic.
  void encode(const Value& value, const Type& slot) {
    if (slot.kind() == Type::Kind::Dynamic && value.type().kind() != Type::Kind::Dynamic) {
      // A concrete value in a dynamic slot travels with its type.
      out_ += static_cast<char>(0x92);
      const std::string typeJson = value.type().json();
      writeLength(typeJson.size(), 0xC4, 0xC5, 0xC6);
      out_ += typeJson;
      // The value's own type becomes the slot, so the wrapper test above fails on the second pass
      // and the recursion ends. The string "hi" in a dynamic slot becomes 0x92, its type as
      // binary, then A2 and the two letters.
      encode(value, value.type());
      return;
    }
    if (value.isNull()) {
      out_ += static_cast<char>(0xC0);
      return;
    }
    if (value.isUnknown()) {
      // The explicit length keeps the two zero bytes, which would otherwise end the literal after
      // 0xD4.
      out_ += std::string_view("\xD4\x00\x00", 3);
      return;
    }
    // The slot's type, not the value's, says how the parts are written: a
    // tuple's own type is concrete where its slot may say dynamic.
    const Type& type = slot;
    switch (type.kind()) {
      case Type::Kind::String:
        writeString(value.text());
        return;
      case Type::Kind::Number:
        writeNumber(value.text());
        return;
      case Type::Kind::Bool:
        out_ += static_cast<char>(value.boolean() ? 0xC3 : 0xC2);
        return;
      case Type::Kind::List:
      case Type::Kind::Set:
      case Type::Kind::Tuple: {
        const auto& elements = value.elements();
        writeHeader(elements.size(), 0x90, 16, 0xDC, 0xDD);
        for (std::size_t i = 0; i < elements.size(); ++i) {
          // Falls back to the element's own type when the tuple slot lists fewer types, so the
          // index stays in range.
          const Type& elementSlot =
              type.kind() == Type::Kind::Tuple
                  ? (i < type.elements().size() ? type.elements()[i] : elements[i].type())
                  : type.element();
          encode(elements[i], elementSlot);
        }
        return;
      }
      case Type::Kind::Map: {
        const auto& entries = value.entries();
        writeHeader(entries.size(), 0x80, 16, 0xDE, 0xDF);
        for (const auto& [key, element] : entries) {
          writeString(key);
          encode(element, type.element());
        }
        return;
      }
      case Type::Kind::Object: {
        // Every attribute of the type, in name order; nil for a missing one.
        const auto& attributeTypes = type.attributes();
        // Counts the attributes of the type, not those the value holds. This matches decodeObject,
        // which insists on the full number.
        writeHeader(attributeTypes.size(), 0x80, 16, 0xDE, 0xDF);
        for (const auto& [name, attributeType] : attributeTypes) {
          writeString(name);
          const Value* attribute = value.attribute(name);
          if (attribute == nullptr) {
            out_ += static_cast<char>(0xC0);
          } else {
            encode(*attribute, attributeType);
          }
        }
        return;
      }
      case Type::Kind::Dynamic:
        break;
    }
    // Reached for a dynamic value that is neither null nor unknown; nil keeps the enclosing counts
    // right.
    out_ += static_cast<char>(0xC0);
  }

 private:
  // Highest byte first: 258 in two bytes is 01 02. Bits above `width` bytes are dropped, which
  // lets negative numbers be written from their two's complement form.
  void writeBigEndian(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void writeLength(std::size_t n, std::uint8_t c8, std::uint8_t c16, std::uint8_t c32) {
    if (n <= 0xFF) {
      out_ += static_cast<char>(c8);
      writeBigEndian(n, 1);
    } else if (n <= 0xFFFF) {
      out_ += static_cast<char>(c16);
      writeBigEndian(n, 2);
    } else {
      out_ += static_cast<char>(c32);
      writeBigEndian(n, 4);
    }
  }
  // Counts below `fixLimit` are merged into the code byte, which works because the low bits of
  // `fix` are zero: three elements give 0x90 | 3 = 0x93.
  void writeHeader(std::size_t n, std::uint8_t fix, std::size_t fixLimit, std::uint8_t c16,
                   std::uint8_t c32) {
    if (n < fixLimit) {
      out_ += static_cast<char>(fix | n);
    } else if (n <= 0xFFFF) {
      out_ += static_cast<char>(c16);
      writeBigEndian(n, 2);
    } else {
      out_ += static_cast<char>(c32);
      writeBigEndian(n, 4);
    }
  }
  void writeString(std::string_view s) {
    // Five bits hold lengths up to 31. A string of 40 bytes needs the next form, D9 28.
    if (s.size() < 32) {
      out_ += static_cast<char>(0xA0 | s.size());
    } else {
      writeLength(s.size(), 0xD9, 0xDA, 0xDB);
    }
    out_ += s;
  }
  // Picks the shortest form that holds the value. Numbers from zero up use the unsigned codes, so
  // 200 takes CC C8 where a signed form would need two value bytes.
  void writeInteger(std::int64_t v) {
    if (v >= 0) {
      const auto u = static_cast<std::uint64_t>(v);
      if (u <= 0x7F) {
        out_ += static_cast<char>(u);
      } else if (u <= 0xFF) {
        out_ += static_cast<char>(0xCC);
        writeBigEndian(u, 1);
      } else if (u <= 0xFFFF) {
        out_ += static_cast<char>(0xCD);
        writeBigEndian(u, 2);
      } else if (u <= 0xFFFFFFFF) {
        out_ += static_cast<char>(0xCE);
        writeBigEndian(u, 4);
      } else {
        out_ += static_cast<char>(0xCF);
        writeBigEndian(u, 8);
      }
      return;
    }
    const auto u = static_cast<std::uint64_t>(v);
    if (v >= -32) {
      // For -32 to -1 the low byte already lies in 0xE0 to 0xFF, which is the code itself: -1 is
      // FF. One below, -33, needs D0 DF.
      out_ += static_cast<char>(u & 0xFF);
    } else if (v >= INT8_MIN) {
      out_ += static_cast<char>(0xD0);
      writeBigEndian(u, 1);
    } else if (v >= INT16_MIN) {
      out_ += static_cast<char>(0xD1);
      writeBigEndian(u, 2);
    } else if (v >= INT32_MIN) {
      out_ += static_cast<char>(0xD2);
      writeBigEndian(u, 4);
    } else {
      out_ += static_cast<char>(0xD3);
      writeBigEndian(u, 8);
    }
  }
  // Text is the fallback for precision: 0.1 is sent as the string "0.1" and decodeNumber reads it
  // back unchanged, whereas a double would return with 55 fraction digits.
  void writeNumber(std::string_view text) {
    std::optional<NumberForm> form = classifyNumber(text);
    if (!form) {
      // Not a number text; keep it as written rather than lose it.
      writeString(text);
      return;
    }
    switch (form->kind) {
      case NumberForm::Kind::Int:
        writeInteger(form->integer);
        return;
      case NumberForm::Kind::Float: {
        std::uint64_t bits = 0;
        // Copies the bit pattern of the double, so writeBigEndian can send it like any 8-byte
        // integer.
        std::memcpy(&bits, &form->real, sizeof bits);
        out_ += static_cast<char>(0xCB);
        writeBigEndian(bits, 8);
        return;
      }
      case NumberForm::Kind::Text:
        writeString(form->text);
        return;
    }
  }

  std::string out_;
};

}  // namespace

// The first error of the decoder becomes the result's error, with a general text if none was
// recorded. Strings and keys are copied while decoding, so `bytes` need only last for the call.
base::Result<Value> decodeMsgpack(std::string_view bytes, const Type& type) {
  Decoder decoder(bytes);
  std::optional<Value> value = decoder.decodeTop(type);
  if (!value)
    return base::Error{decoder.error().empty() ? "invalid MessagePack value" : decoder.error()};
  return std::move(*value);
}

// The value's own type is the slot, so the outermost value gets no type wrapper; wrappers appear
// only where a part of that type is dynamic.
std::string encodeMsgpack(const Value& value) {
  Encoder encoder;
  encoder.encode(value, value.type());
  return encoder.take();
}

}  // namespace zelk::proto6
