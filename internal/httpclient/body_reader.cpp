#include "internal/httpclient/body_reader.h"

#include <algorithm>
#include <new>

namespace zelk::httpclient {

BodyReader::~BodyReader() {
  if (gzip_) inflateEnd(&zs_);
}

bool BodyReader::decodeGzip() noexcept {
  if (gzip_) return true;
  zs_ = z_stream{};
  // 16 + window bits: a gzip wrapper only (no raw deflate, no zlib).
  gzip_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  return gzip_;
}

void BodyReader::expectSize(std::size_t bytes) noexcept {
  try {
    body_.reserve(std::min(bytes, std::min(limit_, keepAtMost_)));
  } catch (...) {
    // Grown as it comes instead.
  }
}

void BodyReader::keepAtMost(std::size_t bytes) noexcept { keepAtMost_ = bytes; }

bool BodyReader::keep(const char* data, std::size_t size) noexcept {
  if (size > keepAtMost_ - body_.size()) {
    size = keepAtMost_ - body_.size();
    stop_ = Stop::kEnough;
  }
  if (size > limit_ - body_.size()) {
    stop_ = Stop::kLimitReached;
    return false;
  }
  try {
    body_.append(data, size);
  } catch (...) {
    stop_ = Stop::kOutOfMemory;
    return false;
  }
  return stop_ == Stop::kNone;
}

bool BodyReader::inflateSome(const char* data, std::size_t size) noexcept {
  char out[64 * 1024];
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs_.avail_in = static_cast<uInt>(size);
  while (zs_.avail_in > 0) {
    if (memberEnded_) {
      // Another member follows; anything but a gzip header ends the body.
      if (inflateReset(&zs_) != Z_OK) {
        stop_ = Stop::kCorrupt;
        return false;
      }
      memberEnded_ = false;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = sizeof out;
    const uInt before = zs_.avail_in;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t produced = sizeof out - zs_.avail_out;
    if (rc == Z_OK && produced == 0 && zs_.avail_in == before) {
      stop_ = Stop::kCorrupt;  // no progress: never loop on it
      return false;
    }
    if (produced > 0 && !keep(out, produced)) return false;
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced == 0 && zs_.avail_in == 0)) {
      stop_ = Stop::kCorrupt;
      return false;
    }
  }
  return true;
}

bool BodyReader::take(const char* data, std::size_t size) noexcept {
  if (stop_ != Stop::kNone) return false;
  if (!gzip_) return keep(data, size);
  // zlib counts input in uInt; wire pieces are far smaller, but be exact.
  while (size > 0) {
    const std::size_t piece = std::min<std::size_t>(size, 1u << 30);
    if (!inflateSome(data, piece)) return false;
    data += piece;
    size -= piece;
  }
  return true;
}

}  // namespace zelk::httpclient
