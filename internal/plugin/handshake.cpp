/*
 * Joins the launch fields with "|" into the line the client reads, the certificate as unpadded
 * base64.
 */
#include "internal/plugin/handshake.h"

#include "internal/plugin/base64.h"

namespace zelk::plugin {

std::string handshakeLine(const HandshakeFields& fields) {
  std::string line = "1|" + std::to_string(fields.protocolVersion) + "|" + fields.network + "|" +
                     fields.address + "|grpc|" +
                     base64Encode(fields.serverCertDer, Base64Padding::None);
  // Without a certificate its field stays empty but present: "grpc||true".
  if (fields.multiplex) line += "|true";
  line.push_back('\n');
  return line;
}

}  // namespace zelk::plugin
