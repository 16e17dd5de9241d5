// The one line a plugin writes to stdout to tell its client where to connect.
#pragma once

#include <string>
#include <string_view>

namespace zelk::plugin {

struct HandshakeFields {
  int protocolVersion = 6;
  std::string network = "unix";
  std::string address;        // socket path
  std::string serverCertDer;  // empty when TLS is off
  bool multiplex = false;     // PLUGIN_MULTIPLEX_GRPC was set: adds "|true"
};

// "1|6|unix|<path>|grpc|<base64 DER, unpadded>[|true]\n"
std::string handshakeLine(const HandshakeFields& fields);

}  // namespace zelk::plugin
