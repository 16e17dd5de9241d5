// Base64 with the standard alphabet (RFC 4648): unpadded for the handshake
// line, as the client's decoder expects, padded inside PEM.
#pragma once

#include <string>
#include <string_view>

namespace zelk::plugin {

enum class Base64Padding { None, Padded };

std::string base64Encode(std::string_view bytes, Base64Padding padding);

}  // namespace zelk::plugin
