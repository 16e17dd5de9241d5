// MessagePack DynamicValue bodies: the decoder never crashes and reports
// every refusal as an error text; what it accepts survives the round trip
// through the encoder, and the encoder's output is its own fixed point.
//
// Input: one byte that picks the slot type, then the MessagePack body.
#include <cstddef>
#include <cstdint>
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

  const zelk::base::Result<Value> decoded = zelk::proto6::decodeMsgpack(body, slot);
  if (!decoded) {
    ZELK_FUZZ_CHECK(!decoded.error().empty(), "refused without an error text");
    return 0;
  }
  const Value& value = *decoded;
  ZELK_FUZZ_CHECK(slot.kind() == Type::Kind::Dynamic || slot.kind() == Type::Kind::Tuple ||
                      value.type() == slot,
                  "decoded type " + value.type().json() + " in slot " + slot.json());

  // The type travels as JSON inside dynamic values; it reads back equal.
  const std::optional<Type> typeBack = Type::fromJson(value.type().json());
  ZELK_FUZZ_CHECK(typeBack && *typeBack == value.type(), "type JSON " + value.type().json());

  // decode(encode(x)) == x. A top-level value is encoded under its own type
  // (a dynamic slot's type wrapper is not written), so it is read back so.
  const std::string encoded = zelk::proto6::encodeMsgpack(value);
  const zelk::base::Result<Value> again = zelk::proto6::decodeMsgpack(encoded, value.type());
  ZELK_FUZZ_CHECK(again.ok(), "re-decoding failed: " + again.error() + "\nencoded: " +
                                  printable(encoded) + "\ntype: " + value.type().json());
  ZELK_FUZZ_CHECK(*again == value, "round trip changed the value\nencoded: " + printable(encoded) +
                                       "\ntype: " + value.type().json());

  // The encoder writes one canonical form: encoding again gives the same bytes.
  const std::string reencoded = zelk::proto6::encodeMsgpack(*again);
  ZELK_FUZZ_CHECK(reencoded == encoded, "encoding is not stable\nfirst:  " + printable(encoded) +
                                            "\nsecond: " + printable(reencoded));
  return 0;
}
