// Compressed bodies that expand far beyond their size on the wire, one per
// content coding. Each decodes to `decodedBytes` zero bytes; made once per
// size and process (they take a moment to build).
#pragma once

#include <cstddef>
#include <string>

namespace zelk::httpclient::testing {

const std::string& gzipBomb(std::size_t decodedBytes);
const std::string& deflateBomb(std::size_t decodedBytes);  // zlib-wrapped
const std::string& zstdBomb(std::size_t decodedBytes);     // RLE blocks of 128 KiB
const std::string& brotliBomb(std::size_t decodedBytes);

}  // namespace zelk::httpclient::testing
