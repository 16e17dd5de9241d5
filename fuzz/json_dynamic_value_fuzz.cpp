// JSON DynamicValue bodies: the decoder never crashes and reports every
// refusal as an error text. A value it accepts is carried unchanged through
// the MessagePack codec (the second implementation of the same value rules)
// and its type through the type-constraint JSON.
//
// Input: one byte that picks the slot type, then the JSON body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/dynamic_value_types.h"
#include "fuzz/fuzz_support.h"
#include "internal/base/result.h"
#include "internal/proto6/dynamic_value_codec.h"

using zelk::framework::Type;
using zelk::framework::Value;
using zelk::fuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Type& slot = zelk::fuzz::pickSlotType(data[0]);
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const zelk::base::Result<Value> decoded = zelk::proto6::decodeJson(body, slot);
  if (!decoded) {
    ZELK_FUZZ_CHECK(!decoded.error().empty(), "refused without an error text");
    return 0;
  }
  // No JSON text holds a raw NUL; the parser must not stop at one.
  ZELK_FUZZ_CHECK(body.find('\0') == std::string_view::npos, "accepted a body with a NUL byte");
  const Value& value = *decoded;
  ZELK_FUZZ_CHECK(slot.kind() == Type::Kind::Dynamic || slot.kind() == Type::Kind::Tuple ||
                      value.type() == slot,
                  "decoded type " + value.type().json() + " in slot " + slot.json());

  const std::optional<Type> typeBack = Type::fromJson(value.type().json());
  ZELK_FUZZ_CHECK(typeBack && *typeBack == value.type(), "type JSON " + value.type().json());

  const std::string encoded = zelk::proto6::encodeMsgpack(value);
  const zelk::base::Result<Value> again = zelk::proto6::decodeMsgpack(encoded, value.type());
  ZELK_FUZZ_CHECK(again.ok(), "MessagePack decoding of the value failed: " + again.error() +
                                  "\nencoded: " + printable(encoded) +
                                  "\ntype: " + value.type().json());
  ZELK_FUZZ_CHECK(*again == value, "MessagePack changed the value\nencoded: " + printable(encoded) +
                                       "\ntype: " + value.type().json());
  return 0;
}
