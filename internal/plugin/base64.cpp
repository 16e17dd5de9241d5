/*
 * Encodes bytes as base64, three at a time through a 24-bit value cut into four 6-bit indexes.
 */
#include "internal/plugin/base64.h"

namespace zelk::plugin {

std::string base64Encode(std::string_view bytes, Base64Padding padding) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The padded length: 4 bytes reserve 8 characters, of which the unpadded form uses 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    // The cast keeps bytes from 0x80 up from sign-extending into the other bits.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (n > 1) out.push_back(alphabet[(v >> 6) & 63]);
    if (n > 2) out.push_back(alphabet[v & 63]);
    if (padding == Base64Padding::Padded) out.append(3 - n, '=');
  }
  return out;
}

}  // namespace zelk::plugin
