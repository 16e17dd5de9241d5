// Whether what a loopback server sent has been read by its client, told by
// the kernel's socket queues (/proc/net/tcp): a test can then act at a
// known point of an exchange (e.g. the response headers are in) without
// sleeping.
#pragma once

#include <chrono>

namespace zelk::httpclient::testing {

// Waits until, on every connection to 127.0.0.1:`serverPort`, the server's
// side has nothing unacknowledged and the client's side nothing unread;
// false after `timeout`.
bool waitForDelivered(int serverPort, std::chrono::milliseconds timeout);

}  // namespace zelk::httpclient::testing
