/*
 * Builds compressed streams of zero bytes for four content codings and keeps each one for the life
 * of the process. The public functions differ only in the key letter and the generator they pass
 * to `cached`. The gzip, zlib and brotli streams come from their libraries, fed from a 1 MiB block
 * of zeros, while the zstd frame is written by hand.
 */
#include "internal/httpclient/testing/bombs.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace zelk::httpclient::testing {
namespace {

constexpr std::size_t kPiece = 1 << 20;

// Zeros through zlib: 16 + window bits for gzip, plain window bits for zlib.
std::string deflateZeros(std::size_t decodedBytes, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  const std::vector<unsigned char> zeros(kPiece, 0);
  std::vector<unsigned char> out(64 * 1024);
  std::string result;
  std::size_t left = decodedBytes;
  // Runs at least once, so a size of 0 still gets a finished, empty stream.
  do {
    const std::size_t n = std::min(left, kPiece);
    left -= n;
    zs.next_in = const_cast<unsigned char*>(zeros.data());
    zs.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means that deflate may hold more, so it is called again until it leaves
    // room.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, flush);
      result.append(reinterpret_cast<char*>(out.data()), out.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (left > 0);
  deflateEnd(&zs);
  return result;
}

std::string zstdZeros(std::size_t decodedBytes) {
  constexpr std::size_t kBlock = 128 * 1024;
  // Magic, a descriptor with no content size and no checksum, and a
  // window of 128 KiB (exponent 7).
  std::string frame("\x28\xB5\x2F\xFD\x00\x38", 6);
  for (std::size_t left = decodedBytes; left > 0;) {
    // Each block takes 4 bytes whatever its length. For 200000 bytes, the first block has n =
    // 131072 and header 0x100002, the second n = 68928 and header 0x086A03 with the last bit set;
    // the low byte goes first.
    const std::size_t n = std::min(left, kBlock);
    left -= n;
    // Block header: size << 3 | type RLE (1) << 1 | last.
    const std::uint32_t header =
        static_cast<std::uint32_t>(n << 3) | (1u << 1) | (left == 0 ? 1u : 0u);
    frame += static_cast<char>(header & 0xFF);
    frame += static_cast<char>((header >> 8) & 0xFF);
    frame += static_cast<char>((header >> 16) & 0xFF);
    frame += '\0';  // the repeated byte
  }
  return frame;
}

std::string brotliZeros(std::size_t decodedBytes) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 1);
  const std::vector<std::uint8_t> zeros(kPiece, 0);
  std::string result;
  std::size_t left = decodedBytes;
  for (;;) {
    const std::size_t n = std::min(left, kPiece);
    left -= n;
    std::size_t availableIn = n;
    const std::uint8_t* in = zeros.data();
    const auto op = left == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    // With no output space offered, the encoder keeps its output inside until
    // BrotliEncoderTakeOutput hands it over. That memory is only valid until the next encoder
    // call, so it is appended at once.
    do {
      std::size_t availableOut = 0;
      BrotliEncoderCompressStream(state, op, &availableIn, &in, &availableOut, nullptr, nullptr);
      std::size_t size = 0;
      const std::uint8_t* out = BrotliEncoderTakeOutput(state, &size);
      result.append(reinterpret_cast<const char*>(out), size);
    } while (availableIn > 0 || BrotliEncoderHasMoreOutput(state));
    if (left == 0 && BrotliEncoderIsFinished(state)) break;
  }
  BrotliEncoderDestroyInstance(state);
  return result;
}

const std::string& cached(char kind, std::size_t decodedBytes, std::string (*make)(std::size_t)) {
  static std::mutex mutex;
  static std::map<std::pair<char, std::size_t>, std::string> made;
  std::lock_guard lock(mutex);
  // The reference returned stays good after the lock is gone: std::map does not move its entries,
  // and none is erased. Building under the lock makes a second caller wait instead of building the
  // same body again.
  auto [it, inserted] = made.try_emplace({kind, decodedBytes});
  if (inserted) it->second = make(decodedBytes);
  return it->second;
}

}  // namespace

const std::string& gzipBomb(std::size_t decodedBytes) {
  return cached('g', decodedBytes, [](std::size_t n) { return deflateZeros(n, 16 + MAX_WBITS); });
}

const std::string& deflateBomb(std::size_t decodedBytes) {
  return cached('d', decodedBytes, [](std::size_t n) { return deflateZeros(n, MAX_WBITS); });
}

const std::string& zstdBomb(std::size_t decodedBytes) {
  return cached('z', decodedBytes, zstdZeros);
}

const std::string& brotliBomb(std::size_t decodedBytes) {
  return cached('b', decodedBytes, brotliZeros);
}

}  // namespace zelk::httpclient::testing
