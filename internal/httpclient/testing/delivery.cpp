/*
 * Polls the kernel's table of IPv4 TCP sockets every 5 ms until the connections of a server port
 * have empty queues, or the time is up. The table is read anew for each check, and its ports and
 * queue sizes are hexadecimal: 1F90 is port 8080.
 */
#include "internal/httpclient/testing/delivery.h"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zelk::httpclient::testing {
namespace {

constexpr const char* kEstablished = "01";

// "0100007F:1F90": the port.
int portOf(const std::string& address) {
  auto colon = address.find(':');
  return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
}

// Whether every established connection to `serverPort` is drained: nothing
// the server sent is unacknowledged, nothing the client got is unread.
bool drained(int serverPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  bool any = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != kEstablished) continue;
    auto colon = queues.find(':');
    if (colon == std::string::npos) continue;
    const long sendQueue = std::stol(queues.substr(0, colon), nullptr, 16);
    const long receiveQueue = std::stol(queues.substr(colon + 1), nullptr, 16);
    // A loopback connection has two rows, one for each end. The server's end has the port as local
    // and is checked for unacknowledged data, the client's has it as remote and is checked for
    // unread data.
    if (portOf(local) == serverPort) {
      any = true;
      if (sendQueue != 0) return false;
    } else if (portOf(remote) == serverPort) {
      any = true;
      if (receiveQueue != 0) return false;
    }
  }
  // With no established connection this is false, so the caller keeps waiting for one.
  return any;
}

}  // namespace

bool waitForDelivered(int serverPort, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!drained(serverPort)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zelk::httpclient::testing
