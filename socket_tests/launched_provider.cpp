/*
 * Starts the provider binary through the plugin harness, hands back the process with a stub on its
 * channel, and checks that it ends properly.
 */
#include "socket_tests/launched_provider.h"

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace zelk::socket_tests {

base::Result<LaunchedProvider> launchProvider(
    const std::map<std::string, std::optional<std::string>>& env) {
  plugin::testing::LaunchOptions options;
  options.withoutMachineSettings();
  // Applied after withoutMachineSettings, so a caller can set again what that call removed.
  for (const auto& [name, value] : env) options.env[name] = value;
  base::Result<std::unique_ptr<plugin::testing::PluginProcess>> started =
      plugin::testing::startServing(options);
  if (!started) return base::Error{started.error()};
  LaunchedProvider launched;
  launched.process = std::move(*started);
  launched.stub = tfplugin6::Provider::NewStub(launched.process->channel());
  return launched;
}

void expectCleanShutdown(plugin::testing::PluginProcess& process) {
  EXPECT_TRUE(process.shutdown().ok());
  // An exit that does not come in time yields no value, which also differs from 0.
  EXPECT_EQ(process.waitExit(std::chrono::seconds(10)), 0);
}

}  // namespace zelk::socket_tests
