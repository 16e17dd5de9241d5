// The provider binary as the socket tests launch it: through the plugin
// harness as Terraform launches it, with none of the machine's zelk settings
// or proxies, its handshake read and a tfplugin6 stub on its mutual-TLS
// channel.
//
//   base::Result<LaunchedProvider> launched = launchProvider({{"TF_LOG_SDK", "trace"}});
//   ASSERT_TRUE(launched.ok()) << launched.error();
//   ... launched->stub->GetProviderSchema(...) ...
//   expectCleanShutdown(*launched->process);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/plugin/testing/plugin_harness.h"
#include "tfplugin6.grpc.pb.h"

namespace zelk::socket_tests {

struct LaunchedProvider {
  std::unique_ptr<plugin::testing::PluginProcess> process;
  std::unique_ptr<tfplugin6::Provider::Stub> stub;
};

// `env` is applied after ZELK_ENDPOINT, ZELK_TOKEN and the proxy variables
// are removed; nullopt removes a variable too.
base::Result<LaunchedProvider> launchProvider(
    const std::map<std::string, std::optional<std::string>>& env = {});

// The Shutdown call succeeds and the process exits with 0 within 10 s.
void expectCleanShutdown(plugin::testing::PluginProcess& process);

}  // namespace zelk::socket_tests
