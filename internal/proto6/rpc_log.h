// The protocol log records of one RPC (module "sdk.proto"), and the
// framework's (module "sdk.framework").
//
// Every record carries tf_rpc, tf_req_id and tf_provider_addr, plus the
// request's type name field when it has one; protocol records also carry
// tf_proto_version. Records never carry configuration, state or other
// request values.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/framework/diagnostics.h"
#include "internal/logging/log.h"

namespace zelk::proto6 {

inline constexpr const char* kProtoModule = "sdk.proto";
inline constexpr const char* kFrameworkModule = "sdk.framework";
inline constexpr const char* kProtoVersion = "6.10";

class RpcLog {
 public:
  RpcLog(std::string_view rpc, std::string_view providerAddress);

  // Adds a field to every later record, e.g. tf_data_source_type.
  RpcLog& with(std::string key, logging::FieldValue value);

  void record(logging::Level level, std::string_view message,
              const logging::Fields& extra = {}) const;
  void trace(std::string_view message, const logging::Fields& extra = {}) const {
    record(logging::Level::Trace, message, extra);
  }

  // "Received request".
  void received() const;
  // "Sending request downstream"; starts the downstream timer.
  void sendingDownstream();
  // "Received downstream response" with the duration and diagnostic counts,
  // then one error or warning record per diagnostic.
  void downstreamResponse(const framework::Diagnostics& diagnostics) const;
  // "Served request".
  void served() const;
  // An error record for a call that ended on an exception, with its text.
  void failed(std::string_view error) const;

  // Writes the framework's trace messages of this call as sdk.framework
  // records with this call's fields as they are now.
  base::Context::Tracer frameworkTracer() const;

  // The diagnostic_attribute text of a path: AttributeName("a").ElementKeyInt(0).
  static std::string pathText(const framework::AttributePath& path);

 private:
  logging::FieldSet fields_;
  std::chrono::steady_clock::time_point downstreamStart_;
};

}  // namespace zelk::proto6
