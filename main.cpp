// terraform-provider-zelk: version, provider service, serve.
#include <time.h>

#include <cstdio>
#include <memory>

#include "internal/plugin/serve.h"

#ifdef ZELK_HAVE_TFPLUGIN6
#include "tfplugin6.grpc.pb.h"
#else
#include <grpcpp/grpcpp.h>
#endif

#ifndef ZELK_VERSION
#define ZELK_VERSION "dev"
#endif

namespace {

const char* const version = ZELK_VERSION;

#ifdef ZELK_HAVE_TFPLUGIN6
// Every method answers UNIMPLEMENTED until the protocol adapter is wired in.
using ProviderService = tfplugin6::Provider::Service;
#else
class ProviderService : public grpc::Service {};
#endif

}  // namespace

int main() {
  (void)version;
  zelk::plugin::ServeOptions options;
  options.providerAddress = "registry.terraform.io/zelklab/zelk";
  options.providerServiceFactory = [] { return std::make_unique<ProviderService>(); };
  std::string error = zelk::plugin::serve(options);
  if (!error.empty()) {
    // The standard logger's line: local "YYYY/MM/DD HH:MM:SS <error>".
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", stamp, error.c_str());
    return 1;
  }
  return 0;
}
