// Where the system's CA certificates live, found as Go's crypto/x509 finds
// them on Linux, so that a static build trusts what the host trusts without
// the build machine's OpenSSL directory.
#pragma once

#include <string>

namespace zelk::httpclient {

struct TrustStore {
  std::string file;  // one PEM bundle; "" for none
  std::string dirs;  // directories of hashed certificates, ':'-separated; "" for none
};

// `file` and `dirs` (SSL_CERT_FILE and SSL_CERT_DIR, or what a caller set)
// are kept when not empty. An empty `file` becomes the first existing one of
// the well-known bundles, an empty `dirs` the well-known directories that
// exist; both are looked up below `root` and returned with it.
TrustStore findTrustStore(const std::string& file, const std::string& dirs,
                          const std::string& root = "");

// findTrustStore under "/", with the well-known locations looked up once
// per process.
TrustStore trustStoreFor(const std::string& file, const std::string& dirs);

}  // namespace zelk::httpclient
