// Collects one response body under a size limit, undoing gzip on the way
// when the response was asked and sent gzip-compressed.
//
// take() never throws: a caller inside a C callback checks its result and
// stop() instead. The limit applies to what is kept (the decoded bytes), so
// a compression bomb stops at the limit too.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace zelk::httpclient {

// What a read may hold at most: well under what a plugin message may carry.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;  // 64 MiB

class BodyReader {
 public:
  enum class Stop {
    kNone,
    kLimitReached,  // the whole body is larger than the limit
    kOutOfMemory,
    kCorrupt,  // undecodable gzip: the body ends with the bytes decoded so far
    kEnough,   // a caller-set prefix length was read (see keepAtMost)
  };

  explicit BodyReader(std::size_t limit = kMaxBodyBytes) : limit_(limit) {}
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Decodes what follows as gzip (one member or several in a row).
  // False when zlib could not be set up.
  bool decodeGzip() noexcept;
  // Makes room for a body announced as `bytes` long (up to the limit).
  void expectSize(std::size_t bytes) noexcept;
  // Keeps only the first `bytes` of the body, then stops with kEnough.
  void keepAtMost(std::size_t bytes) noexcept;

  // The next bytes from the wire; false when reading must stop.
  bool take(const char* data, std::size_t size) noexcept;

  Stop stop() const { return stop_; }
  std::size_t limit() const { return limit_; }
  std::string& body() { return body_; }

 private:
  bool keep(const char* data, std::size_t size) noexcept;
  bool inflateSome(const char* data, std::size_t size) noexcept;

  const std::size_t limit_;
  std::size_t keepAtMost_ = static_cast<std::size_t>(-1);
  std::string body_;
  Stop stop_ = Stop::kNone;
  bool gzip_ = false;
  bool memberEnded_ = false;
  z_stream zs_{};
};

}  // namespace zelk::httpclient
