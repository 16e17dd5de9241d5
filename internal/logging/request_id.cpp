// Request ids: random UUIDs.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "internal/logging/log.h"

namespace zelk::logging {

// Makes a random version 4 UUID in lowercase hex from a per-thread pool of random bytes, so no
// lock is needed. The pool starts out marked as used up, which makes a thread's first call fill
// it.
std::string newRequestId() {
  // Random bytes are fetched for 16 ids at a time.
  thread_local unsigned char pool[256];
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    size_t got = 0;
    while (got < sizeof pool) {
      ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // getrandom may return fewer bytes than asked for, hence the loop.
      got += static_cast<size_t>(n);
    }
    // If getrandom failed, only the part it left unfilled comes from random_device.
    if (got < sizeof pool) {
      std::random_device rd;
      for (size_t i = got; i < sizeof pool; ++i) pool[i] = static_cast<unsigned char>(rd());
    }
    used = 0;
  }
  unsigned char b[16];
  std::memcpy(b, pool + used, sizeof b);
  std::memset(pool + used, 0, sizeof b);  // an id's bytes are not kept
  used += sizeof b;
  // Keeps the low four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Gives groups of 8-4-4-4-12 digits, 36 characters with the dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[b[i] >> 4]);
    id.push_back(hex[b[i] & 0xF]);
  }
  return id;
}

}  // namespace zelk::logging
