/*
 * Fills in the CA bundle and certificate directories that a caller left empty, by probing fixed
 * paths with stat(2). findTrustStore probes on every call, below a root that tests can replace,
 * while trustStoreFor reuses a single probe of the real root. In both, the file and the
 * directories fall back independently of each other.
 */
#include "internal/httpclient/trust_store.h"

#include <sys/stat.h>

#include <array>

namespace zelk::httpclient {
namespace {

// In the order Go's crypto/x509 tries them on Linux: the first bundle that
// exists, and every directory that exists.
constexpr std::array kBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr std::array kDirectories = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

// stat(2) follows symbolic links, so a linked bundle counts; a failed stat counts as absent.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string firstBundle(const std::string& root) {
  for (const char* path : kBundles) {
    if (isFile(root + path)) return root + path;
  }
  return "";
}

std::string existingDirectories(const std::string& root) {
  std::string dirs;
  for (const char* path : kDirectories) {
    if (isDirectory(root + path)) dirs += (dirs.empty() ? "" : ":") + root + path;
  }
  return dirs;
}

}  // namespace

TrustStore findTrustStore(const std::string& file, const std::string& dirs,
                          const std::string& root) {
  return {file.empty() ? firstBundle(root) : file, dirs.empty() ? existingDirectories(root) : dirs};
}

TrustStore trustStoreFor(const std::string& file, const std::string& dirs) {
  // Initialised once, on the first call, so a bundle installed later is not noticed until the
  // process restarts.
  static const TrustStore system = findTrustStore("", "");
  return {file.empty() ? system.file : file, dirs.empty() ? system.dirs : dirs};
}

}  // namespace zelk::httpclient
