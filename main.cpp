// terraform-provider-zelk: version, provider service, serve.
#include <cstdio>
#include <memory>

#include "internal/httpclient/http_client.h"
#include "internal/plugin/debug_mode.h"
#include "internal/plugin/process_setup.h"
#include "internal/plugin/serve.h"
#include "internal/proto6/provider_service.h"
#include "internal/provider/provider.h"

#ifndef ZELK_VERSION
#define ZELK_VERSION "dev"
#endif

namespace {

const char* const version = ZELK_VERSION;
const char* const providerAddress = "registry.terraform.io/zelklab/zelk";

// Before every other initializer of the program (101 is the first priority
// a program may use): valid fds 0-2, no variable that makes a library log
// what it decrypts, and no core dump.
__attribute__((constructor(101))) void prepareProcess() { zelk::plugin::prepareProcess(); }

}  // namespace

int main(int argc, char** argv) {
  // Before anything makes the process-wide HTTP client.
  zelk::httpclient::setDefaultUserAgent(zelk::provider::userAgent(version));
  zelk::plugin::ServeOptions options;
  options.providerAddress = providerAddress;
  options.providerServiceFactory = [] {
    return zelk::proto6::newProviderService(zelk::provider::New(version), providerAddress);
  };
  options.debug = zelk::plugin::debugFlagGiven(argc, argv);
  const zelk::base::Status served = zelk::plugin::serve(options);
  if (!served) {
    std::fputs(zelk::plugin::fatalErrorLine(served.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
