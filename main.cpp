// terraform-provider-zelk: version, provider service, serve.
#include <cstdio>
#include <memory>

#include "internal/plugin/serve.h"
#include "internal/proto6/provider_service.h"
#include "internal/provider/provider.h"

#ifndef ZELK_VERSION
#define ZELK_VERSION "dev"
#endif

namespace {

const char* const version = ZELK_VERSION;
const char* const providerAddress = "registry.terraform.io/zelklab/zelk";

}  // namespace

int main() {
  zelk::plugin::ServeOptions options;
  options.providerAddress = providerAddress;
  options.providerServiceFactory = [] {
    return zelk::proto6::newProviderService(zelk::provider::New(version), providerAddress);
  };
  std::string error = zelk::plugin::serve(options);
  if (!error.empty()) {
    std::fputs(zelk::plugin::fatalErrorLine(error).c_str(), stderr);
    return 1;
  }
  return 0;
}
