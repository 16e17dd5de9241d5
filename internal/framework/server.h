// The framework's server logic, independent of the wire protocol.
//
// Built once at start: asks the provider for its metadata, schema and data
// source list, and each data source factory once for its type name and
// schema. The protocol adapter converts messages to these plain calls.
// Thread-safe: calls may run concurrently. No exception thrown by the
// provider, its data sources or a decoder escapes: each becomes an error
// diagnostic.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/framework/diagnostics.h"
#include "internal/framework/provider.h"
#include "internal/framework/schema.h"
#include "internal/framework/value.h"

namespace zelk::framework {

// Decodes a request's configuration once the server knows its type: the
// value, a null Value when the request carried no value at all, or the error
// when the bytes cannot be decoded.
using ConfigDecoder = std::function<base::Result<Value>(const Type& type)>;

// The kinds of type name a client can ask about.
enum class TypeKind { Resource, DataSource, EphemeralResource, ListResource, Action, StateStore };

class ProviderServer {
 public:
  explicit ProviderServer(std::unique_ptr<Provider> provider);

  struct SchemaSet {
    framework::Schema provider;
    std::map<std::string, framework::Schema> dataSources;
    std::map<std::string, framework::Schema> resources;
    Diagnostics diagnostics;
  };
  // Schemas and type names as built at start (attributes sorted by name).
  const SchemaSet& schemas() const { return schemas_; }
  const std::string& providerTypeName() const { return typeName_; }

  // Schema validation of the provider block; a null configuration passes.
  Diagnostics validateProviderConfig(const ConfigDecoder& decode);
  // Calls the provider's Configure (a null configuration arrives as an object
  // with every attribute null) and stores the data-source data it returns.
  // Every call replaces the stored data; a failed one leaves none.
  Diagnostics configureProvider(const base::Context& ctx, const ConfigDecoder& decode,
                                const std::string& terraformVersion, bool deferralAllowed);
  // A fresh data source, configured with the stored data, then schema
  // validation. A null configuration passes without making a data source.
  Diagnostics validateDataResourceConfig(const base::Context& ctx, const std::string& typeName,
                                         const ConfigDecoder& decode);

  struct ReadResult {
    std::optional<Value> state;  // absent when the read stopped before Read
    Diagnostics diagnostics;
  };
  // A fresh data source, configured with the stored data, then its
  // StartRead with the state starting as a copy of the configuration. Does
  // not block the caller: `decode` is used before this returns; `done` is
  // called exactly once, on whichever thread ends the read (this one, when
  // it ends before waiting on anything), and must not throw. The data
  // source lives until its read has ended.
  using ReadDone = std::function<void(ReadResult)>;
  void readDataSource(std::shared_ptr<base::Context> ctx, const std::string& typeName,
                      const ConfigDecoder& decode, ReadDone done);

  // "<Kind> Type Not Found" for a type name this provider does not offer.
  static Diagnostic typeNotFound(TypeKind kind, const std::string& typeName);

  // A cancellation context for one call; StopProvider cancels all of them.
  std::shared_ptr<base::Context> newCallContext();
  // Cancels every call in flight; never blocks on them. Later calls get
  // fresh contexts.
  void stopProvider();

 private:
  std::unique_ptr<Provider> provider_;
  std::string typeName_;
  SchemaSet schemas_;
  std::map<std::string, DataSourceFactory> dataSourceFactories_;
  // Problems found building each schema, repeated in every call that uses it.
  Diagnostics providerSchemaDiagnostics_;
  std::map<std::string, Diagnostics> dataSourceSchemaDiagnostics_;

  std::unique_ptr<DataSource> newConfiguredDataSource(const base::Context& ctx,
                                                      const DataSourceFactory& factory,
                                                      Diagnostics& diags);
  ProviderData storedDataSourceData();

  std::mutex mutex_;             // guards the two below
  ProviderData dataSourceData_;  // replaced by every ConfigureProvider
  std::vector<std::weak_ptr<base::Context>> callContexts_;
};

}  // namespace zelk::framework
