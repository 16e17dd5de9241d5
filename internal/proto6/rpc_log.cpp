#include "internal/proto6/rpc_log.h"

#include <memory>
#include <utility>

#include "internal/base/go_quote.h"

namespace zelk::proto6 {

namespace {
constexpr std::string_view kStartingRead = "Calling provider defined DataSource Read";
}  // namespace

RpcLog::RpcLog(std::string_view rpc, std::string_view providerAddress)
    : downstreamStart_(std::chrono::steady_clock::now()) {
  fields_.set("tf_proto_version", std::string(kProtoVersion));
  fields_.set("tf_provider_addr", std::string(providerAddress));
  fields_.set("tf_req_id", logging::newRequestId());
  fields_.set("tf_rpc", std::string(rpc));
}

RpcLog& RpcLog::with(std::string key, logging::FieldValue value) {
  fields_.set(key, value);
  return *this;
}

void RpcLog::record(logging::Level level, std::string_view message,
                    const logging::Fields& extra) const {
  logging::write(level, kProtoModule, message, fields_, extra);
}

base::Context::Tracer RpcLog::frameworkTracer() const {
  auto fields = std::make_shared<logging::FieldSet>();
  for (const auto& [key, value] : fields_.fields()) {
    if (key != "tf_proto_version") fields->set(key, value);
  }
  return [fields = std::move(fields)](std::string_view message) {
    logging::write(logging::Level::Trace, kFrameworkModule, message, *fields);
    // From here the read may end on another thread at any moment: what
    // this thread holds back goes out first, so the records stay in order.
    if (message == kStartingRead) logging::Batch::flush();
  };
}

void RpcLog::received() const { trace("Received request"); }

void RpcLog::sendingDownstream() {
  trace("Sending request downstream");
  downstreamStart_ = std::chrono::steady_clock::now();
}

void RpcLog::downstreamResponse(const framework::Diagnostics& diagnostics) const {
  // Nothing to build when none of these records would be written (a
  // warning record passes only where an error record does).
  if (!logging::enabled(logging::Level::Trace, kProtoModule) &&
      (diagnostics.empty() || !logging::enabled(logging::Level::Error, kProtoModule))) {
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - downstreamStart_);
  trace("Received downstream response",
        {{"tf_req_duration_ms", static_cast<std::int64_t>(elapsed.count())},
         {"diagnostic_error_count", static_cast<std::int64_t>(diagnostics.errorCount())},
         {"diagnostic_warning_count", static_cast<std::int64_t>(diagnostics.warningCount())}});
  // The detail is left out: it can carry a server's answer body, which may
  // hold secret values. Terraform shows the full diagnostic to the user.
  for (const framework::Diagnostic& d : diagnostics) {
    const bool error = d.severity == framework::Severity::Error;
    logging::Fields extra{{"diagnostic_severity", std::string(error ? "ERROR" : "WARNING")},
                          {"diagnostic_summary", d.summary}};
    if (d.path && !d.path->steps.empty()) {
      extra.emplace_back("diagnostic_attribute", pathText(*d.path));
    }
    record(error ? logging::Level::Error : logging::Level::Warn,
           error ? "Response contains error diagnostic" : "Response contains warning diagnostic",
           extra);
  }
}

void RpcLog::served() const { trace("Served request"); }

std::string RpcLog::pathText(const framework::AttributePath& path) {
  std::string out;
  for (const framework::PathStep& step : path.steps) {
    if (!out.empty()) out += '.';
    switch (step.kind) {
      case framework::PathStep::Kind::AttributeName:
        out += "AttributeName(" + base::goQuote(step.name) + ")";
        break;
      case framework::PathStep::Kind::ElementKeyString:
        out += "ElementKeyString(" + base::goQuote(step.name) + ")";
        break;
      case framework::PathStep::Kind::ElementKeyInt:
        out += "ElementKeyInt(" + std::to_string(step.index) + ")";
        break;
    }
  }
  return out;
}

void RpcLog::failed(std::string_view error) const {
  record(logging::Level::Error, "Call ended on an unexpected exception",
         {{"error", std::string(error)}});
}

}  // namespace zelk::proto6
