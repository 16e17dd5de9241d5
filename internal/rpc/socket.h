// The platform's stream sockets as the server uses them: a listener at an
// address, the connections it accepts, and reads and writes that never
// block. socket_linux.cpp holds the Unix-socket implementation.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/result.h"

namespace zelk::rpc {

// A listening socket at `address` ("unix:/path"), non-blocking.
base::Result<int> listenAt(const std::string& address);

// The next connection waiting on `listener` (non-blocking), or -1 when none
// is (or accepting failed; the listener stays usable).
int acceptConnection(int listener);

// What a read or write did: a count of bytes (> 0), or one of these.
inline constexpr long kWouldBlock = -1;
inline constexpr long kClosed = 0;  // reads: the peer closed
inline constexpr long kFailed = -2;

long readSome(int fd, char* buffer, std::size_t size);
long writeSome(int fd, const char* data, std::size_t size);

void closeSocket(int fd);

}  // namespace zelk::rpc
