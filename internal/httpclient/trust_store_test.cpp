// The system trust store as found below a fake root, and a private CA placed
// at each well-known location trusted through it.
#include "internal/httpclient/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_ca.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient {
namespace {
// What an exchange ends with: the response, or the error text.
using Outcome = base::Result<Response>;

namespace fs = std::filesystem;
using testing::isolated;
using testing::TestCa;
using testing::TestServer;

// Repeats the list in trust_store.cpp, whose copy has internal linkage; a bundle added there is
// not covered here until it is added to this list too.
const std::vector<std::string> kBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// A temporary directory that stands in for "/", so that the host's own certificates cannot affect
// a result. Names given to file and dir start with a slash and are appended to the path as they
// are.
class FakeRoot {
 public:
  FakeRoot() {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/zelk-trust-root-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~FakeRoot() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

  void file(const std::string& name, const std::string& content = "") const {
    // Creating the parents has an effect the cases below count on: a bundle under /etc/ssl/certs
    // also makes that directory exist.
    fs::create_directories(fs::path(path_ + name).parent_path());
    std::ofstream(path_ + name) << content;
  }
  void dir(const std::string& name) const { fs::create_directories(path_ + name); }

 private:
  std::string path_;
};

TEST(TrustStoreTest, FindsTheWellKnownLocations) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string file;  // expected, below the root
    std::vector<std::string> foundDirs;
  };
  // In the RHEL case two bundles exist, and the one earlier in the search order wins although it
  // is created second. Its parent is also the only well-known directory found.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, "", {}},
      {"Debian",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
       {},
       "/etc/ssl/certs/ca-certificates.crt",
       {"/etc/ssl/certs"}},
      {"RHEL",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/pki/tls/certs/ca-bundle.crt"},
       {},
       "/etc/pki/tls/certs/ca-bundle.crt",
       {"/etc/pki/tls/certs"}},
      {"openSUSE",
       {"/etc/ssl/ca-bundle.pem"},
       {"/etc/ssl/certs"},
       "/etc/ssl/ca-bundle.pem",
       {"/etc/ssl/certs"}},
      {"last bundle only", {"/etc/ssl/cert.pem"}, {}, "/etc/ssl/cert.pem", {}},
      {"a directory where a bundle belongs",
       {"/etc/pki/tls/cacert.pem"},
       {"/etc/ssl/certs/ca-certificates.crt"},
       "/etc/pki/tls/cacert.pem",
       {"/etc/ssl/certs"}},
      {"both directories",
       {},
       {"/etc/ssl/certs", "/etc/pki/tls/certs"},
       "",
       {"/etc/ssl/certs", "/etc/pki/tls/certs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    for (const auto& f : c.files) root.file(f);
    for (const auto& d : c.dirs) root.dir(d);
    TrustStore found = findTrustStore("", "", root.path());
    // When nothing is found the result is empty rather than the bare root, so the prefix is added
    // only to a non-empty expectation.
    EXPECT_EQ(found.file, c.file.empty() ? "" : root.path() + c.file);
    std::string dirs;
    // Every entry carries the root: with /r, two directories give
    // /r/etc/ssl/certs:/r/etc/pki/tls/certs.
    for (const auto& d : c.foundDirs) dirs += (dirs.empty() ? "" : ":") + root.path() + d;
    EXPECT_EQ(found.dirs, dirs);
  }
}

TEST(TrustStoreTest, GivenLocationsAreKeptAsTheyAre) {
  FakeRoot root;
  root.file("/etc/ssl/certs/ca-certificates.crt");
  // Given values are returned without a look at the disk, so the missing bundle is kept although
  // one exists under the root.
  TrustStore found = findTrustStore("/missing/bundle.pem", "/a:/b", root.path());
  EXPECT_EQ(found.file, "/missing/bundle.pem");
  EXPECT_EQ(found.dirs, "/a:/b");
  // Each falls back on its own.
  found = findTrustStore("", "/a", root.path());
  EXPECT_EQ(found.file, root.path() + "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(found.dirs, "/a");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes a new client for each call, so the trust given for one location does not carry over to the
// next.
Outcome getThrough(const TrustStore& trust, const std::string& url) {
  ClientOptions options = isolated();
  options.caFile = trust.file;
  options.caDir = trust.dirs;
  auto ctx = base::Context::background();
  return makeClient(options)->send(*ctx, {.method = "GET", .url = url});
}

TEST(TrustStoreTest, TrustsAPrivateCaAtEachWellKnownLocation) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  TestServer server(nullptr, {.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile()});
  ASSERT_TRUE(server.started()) << server.error();
  const std::string pem = readFile(ca.caFile());

  // Each round plants the CA at one location in a fresh root, so a failure points at the location
  // named in the trace.
  for (const std::string& bundle : kBundles) {
    SCOPED_TRACE(bundle);
    FakeRoot root;
    root.file(bundle, pem);
    base::Result<Response> result =
        getThrough(findTrustStore("", "", root.path()), server.url("/a"));
    EXPECT_TRUE(result.ok()) << result.error();
  }
  for (const std::string dir : {"/etc/ssl/certs", "/etc/pki/tls/certs"}) {
    SCOPED_TRACE(dir);
    FakeRoot root;
    // The file names are kept because certificates in a hashed directory are looked up by name. No
    // bundle exists in this root, so trust can come only through the directories.
    for (const auto& entry : fs::directory_iterator(ca.caDirectory())) {
      root.file(dir + "/" + entry.path().filename().string(), readFile(entry.path()));
    }
    base::Result<Response> result =
        getThrough(findTrustStore("", "", root.path()), server.url("/b"));
    EXPECT_TRUE(result.ok()) << result.error();
  }

  // The control: with no CA planted the same server has to be refused, which shows that the
  // successes above came from the planted files.
  FakeRoot empty;
  base::Result<Response> result =
      getThrough(findTrustStore("", "", empty.path()), server.url("/c"));
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error().find("x509: certificate signed by unknown authority"), std::string::npos)
      << result.error();
}

}  // namespace
}  // namespace zelk::httpclient
