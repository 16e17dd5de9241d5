/*
 * Hosts one provider and answers schema, validation, configuration and read requests for it. The
 * constructor asks the provider for its schemas once and files the findings twice: in one combined
 * list, and separately for the provider and each data source, so that a bad data source schema
 * blocks only requests for that data source. Requests start from those stored findings, decode the
 * configuration against the stored type and only then run provider code, with exceptions turned
 * into diagnostics. configureProvider stores the data that later data source instances receive.
 * mutex_ guards that data and the list of live call contexts.
 */
#include "internal/framework/server.h"

#include <exception>
#include <utility>

#include "internal/base/go_quote.h"
#include "internal/base/result.h"
#include "internal/framework/config_validation.h"
#include "internal/framework/schema_check.h"

namespace zelk::framework {
namespace {

constexpr const char* kConvertDetailPrefix =
    "An unexpected error was encountered when converting the configuration from the protocol "
    "type. This is always an issue in the provider framework used to implement the provider "
    "and should be reported to the provider developers.\n\n"
    "Please report this to the provider developer:\n\n"
    "Unable to unmarshal DynamicValue: ";

// Runs a provider operation; an exception becomes an error diagnostic. The
// exception text is left out: it may carry request data.
template <class Fn>
void guarded(Diagnostics& diags, const char* operation, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    // Execution goes on after the call, so callers test the outcome themselves. A factory that
    // throws at startup thus yields two errors, this one and "Data Source Missing".
    diags.append(unexpectedProviderError(operation));
  }
}

// Decodes a request's configuration as an object of `type`; a request without
// a value gives the null object.
std::optional<Value> decodeConfig(const ConfigDecoder& decode, const Type& type,
                                  Diagnostics& diags) {
  base::Result<Value> value = base::Error{""};
  try {
    value = decode(type);
  } catch (...) {
    // As for provider operations, the exception's own text stays out.
    value = base::Error{"unexpected exception"};
  }
  // The type must match exactly, for unknown values as well. A null passes whatever its type and
  // is replaced below by a null of the requested type.
  if (value && !value->isNull() && !(value->type() == type))
    value = base::Error{"value of type " + value->type().json() + " where " + type.json() +
                        " is required"};
  if (!value) {
    diags.addError("Unable to Convert Configuration", kConvertDetailPrefix + value.error());
    return std::nullopt;
  }
  if (value->isNull()) return Value::null(type);
  return std::move(value).value();
}

// An object of `type` with every attribute null.
base::Result<Value> nullAttributes(const Type& type) {
  std::map<std::string, Value> attributes;
  for (const auto& [name, attrType] : type.attributes())
    attributes.emplace(name, Value::null(attrType));
  return Value::object(type, std::move(attributes));
}

}  // namespace

ProviderServer::ProviderServer(std::unique_ptr<Provider> provider)
    : provider_(std::move(provider)) {
  // The error recorded here makes the provider requests return early, before they could use the
  // null pointer, and no data source gets registered.
  if (!provider_) {
    providerSchemaDiagnostics_.addError("Provider Missing",
                                        "The provider factory returned no provider.");
    schemas_.diagnostics = providerSchemaDiagnostics_;
    return;
  }

  ProviderMetadataResponse metadata;
  guarded(providerSchemaDiagnostics_, "Metadata",
          [&] { provider_->Metadata(ProviderMetadataRequest{}, metadata); });
  // Must be set before the data source loop, which hands it to each data source's Metadata.
  typeName_ = metadata.typeName;

  ProviderSchemaResponse schema;
  guarded(providerSchemaDiagnostics_, "Schema",
          [&] { provider_->Schema(ProviderSchemaRequest{}, schema); });
  providerSchemaDiagnostics_.append(schema.diagnostics);
  // The check has to come before the next line, which moves the schema away.
  providerSchemaDiagnostics_.append(checkSchema(schema.schema));
  schemas_.provider = sortedSchema(std::move(schema.schema));
  schemas_.diagnostics.append(providerSchemaDiagnostics_);

  std::vector<DataSourceFactory> factories;
  // From here on findings go to the combined list and not to providerSchemaDiagnostics_, so a
  // faulty data source does not stop the provider from being configured.
  guarded(schemas_.diagnostics, "DataSources", [&] { factories = provider_->DataSources(); });
  for (DataSourceFactory& factory : factories) {
    Diagnostics diags;
    std::unique_ptr<DataSource> instance;
    guarded(diags, "data source factory", [&] {
      // An empty factory is not called; it leaves `instance` null and is reported as missing.
      if (factory) instance = factory();
    });
    if (!instance) {
      diags.addError("Data Source Missing",
                     "A data source factory returned no data source. This is always a problem "
                     "with the provider and should be reported to the provider developer.");
      schemas_.diagnostics.append(diags);
      continue;
    }
    DataSourceMetadataResponse dsMetadata;
    guarded(diags, "data source Metadata",
            [&] { instance->Metadata(DataSourceMetadataRequest{typeName_}, dsMetadata); });
    const std::string& name = dsMetadata.typeName;
    if (name.empty()) {
      diags.addError("Data Source Type Name Missing",
                     "A data source returned an empty type name. This is always a problem with "
                     "the provider and should be reported to the provider developer.");
      schemas_.diagnostics.append(diags);
      continue;
    }
    // The first data source to claim a name keeps it. A later one is skipped before its Schema is
    // asked for.
    if (dataSourceFactories_.count(name) > 0) {
      schemas_.diagnostics.addError(
          "Duplicate Data Source Type Defined",
          "The " + base::goQuote(name) +
              " data source type name was returned for more than one data source. Data source "
              "type names must be unique. This is always a problem with the provider and should "
              "be reported to the provider developer.");
      continue;
    }
    DataSourceSchemaResponse dsSchema;
    guarded(diags, "data source Schema",
            [&] { instance->Schema(DataSourceSchemaRequest{}, dsSchema); });
    diags.append(dsSchema.diagnostics);
    diags.append(checkSchema(dsSchema.schema));
    schemas_.dataSources.emplace(name, sortedSchema(std::move(dsSchema.schema)));
    // Past this point the name is in all three data source maps, which is what lets the request
    // methods use at() once they have found the factory.
    dataSourceFactories_.emplace(name, std::move(factory));
    // Appended before the next line moves `diags` into the per-source map.
    schemas_.diagnostics.append(diags);
    dataSourceSchemaDiagnostics_.emplace(name, std::move(diags));
  }

  // Resources offer nothing to ask yet; the list is read once like the others.
  guarded(schemas_.diagnostics, "Resources", [&] { (void)provider_->Resources(); });
}

Diagnostic ProviderServer::typeNotFound(TypeKind kind, const std::string& typeName) {
  // The kind selects both the summary and the noun in the detail: DataSource with the name abc
  // gives: No data source type named "abc" was found in the provider.
  const char* summary = "";
  const char* noun = "";
  switch (kind) {
    case TypeKind::Resource:
      summary = "Resource Type Not Found";
      noun = "resource type";
      break;
    case TypeKind::DataSource:
      summary = "Data Source Type Not Found";
      noun = "data source type";
      break;
    case TypeKind::EphemeralResource:
      summary = "Ephemeral Resource Type Not Found";
      noun = "ephemeral resource type";
      break;
    case TypeKind::ListResource:
      summary = "List Resource Type Not Found";
      noun = "list resource type";
      break;
    case TypeKind::Action:
      summary = "Action Type Not Found";
      noun = "action type";
      break;
    case TypeKind::StateStore:
      summary = "State Store Type Not Found";
      noun = "state store type";
      break;
  }
  return Diagnostic{Severity::Error, summary,
                    std::string("No ") + noun + " named " + base::goQuote(typeName) +
                        " was found in the provider.",
                    std::nullopt};
}

// Checks a configuration without calling provider code: decode against the schema's type, then
// apply the framework's own rules.
Diagnostics ProviderServer::validateProviderConfig(const ConfigDecoder& decode) {
  // A copy, so warnings from startup appear in every answer, and errors end the request before
  // anything is decoded.
  Diagnostics diags = providerSchemaDiagnostics_;
  if (diags.HasError()) return diags;
  std::optional<Value> config = decodeConfig(decode, schemas_.provider.objectType(), diags);
  // A null block has no attributes to check and is accepted as it is.
  if (!config || config->isNull()) return diags;
  diags.append(validateConfig(schemas_.provider, *config));
  return diags;
}

Diagnostics ProviderServer::configureProvider(const base::Context& ctx, const ConfigDecoder& decode,
                                              const std::string& terraformVersion,
                                              bool deferralAllowed) {
  Diagnostics diags = providerSchemaDiagnostics_;
  // Stays empty unless Configure succeeds. It is stored on every path, so a failed call also
  // clears what an earlier successful one left.
  ProviderData stored;
  if (!diags.HasError()) {
    const Type type = schemas_.provider.objectType();
    std::optional<Value> config = decodeConfig(decode, type, diags);
    // Unlike validation, Configure does run for a null block; it sees an object whose attributes
    // are all null.
    if (config && config->isNull()) {
      base::Result<Value> nulls = nullAttributes(type);
      if (nulls) {
        config = std::move(nulls).value();
      } else {
        diags.addError("Unable to Convert Configuration", kConvertDetailPrefix + nulls.error());
        // Without a configuration the block below is skipped, so Configure is not called.
        config.reset();
      }
    }
    if (config) {
      ConfigureProviderRequest req;
      req.config.raw = std::move(*config);
      req.terraformVersion = terraformVersion;
      req.deferralAllowed = deferralAllowed;
      ConfigureProviderResponse resp;
      ctx.trace("Calling provider defined Provider Configure");
      guarded(resp.diagnostics, "Configure", [&] { provider_->Configure(ctx, req, resp); });
      ctx.trace("Called provider defined Provider Configure");
      diags.append(resp.diagnostics);
      // Warnings do not prevent the data from being kept; only an error does.
      if (!resp.diagnostics.HasError()) stored = std::move(resp.dataSourceData);
    }
  }
  // Taken after Configure has returned, so the mutex is never held while provider code runs.
  std::lock_guard<std::mutex> lock(mutex_);
  dataSourceData_ = std::move(stored);
  return diags;
}

ProviderData ProviderServer::storedDataSourceData() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock; a later configureProvider replaces the member without
  // touching the copies handed out.
  return dataSourceData_;
}

// Makes a fresh data source and passes it the provider's stored data. Returns null on failure,
// with the reason added to `diags`.
std::unique_ptr<DataSource> ProviderServer::newConfiguredDataSource(
    const base::Context& ctx, const DataSourceFactory& factory, Diagnostics& diags) {
  std::unique_ptr<DataSource> instance;
  // Called without a test for an empty factory, since the constructor registers only factories
  // that have already produced an instance.
  guarded(diags, "data source factory", [&] { instance = factory(); });
  if (!instance) {
    diags.addError("Data Source Missing",
                   "The data source factory returned no data source. This is always a problem "
                   "with the provider and should be reported to the provider developer.");
    return nullptr;
  }
  DataSourceConfigureRequest req{storedDataSourceData()};
  DataSourceConfigureResponse resp;
  ctx.trace("DataSource implements DataSourceWithConfigure");
  ctx.trace("Calling provider defined DataSource Configure");
  // Errors are gathered in `resp` first, so the test below looks at this Configure alone and not
  // at what `diags` held before.
  guarded(resp.diagnostics, "data source Configure", [&] { instance->Configure(req, resp); });
  ctx.trace("Called provider defined DataSource Configure");
  diags.append(resp.diagnostics);
  if (resp.diagnostics.HasError()) return nullptr;
  return instance;
}

Diagnostics ProviderServer::validateDataResourceConfig(const base::Context& ctx,
                                                       const std::string& typeName,
                                                       const ConfigDecoder& decode) {
  Diagnostics diags;
  ctx.trace("Checking DataSourceTypes lock");
  // No lock is taken: the constructor fills this map and the request methods only read it.
  auto factory = dataSourceFactories_.find(typeName);
  if (factory == dataSourceFactories_.end()) {
    diags.append(typeNotFound(TypeKind::DataSource, typeName));
    return diags;
  }
  // Repeats the startup findings for this data source; an error in its schema ends the request
  // here.
  diags.append(dataSourceSchemaDiagnostics_.at(typeName));
  if (diags.HasError()) return diags;
  const Schema& schema = schemas_.dataSources.at(typeName);
  std::optional<Value> config = decodeConfig(decode, schema.objectType(), diags);
  if (!config || config->isNull()) return diags;
  // The instance is dropped at once. It is made only so that errors from the factory or from
  // Configure show up during validation. A null configuration has returned before this.
  if (!newConfiguredDataSource(ctx, factory->second, diags)) return diags;
  diags.append(validateConfig(schema, *config));
  return diags;
}

std::shared_ptr<base::Context> ProviderServer::newCallContext() {
  std::shared_ptr<base::Context> context = base::Context::make();
  std::lock_guard<std::mutex> lock(mutex_);
  // The list holds weak pointers, so it does not prolong a call. Dropping expired ones on each new
  // call keeps it from growing with the number of calls made.
  std::erase_if(callContexts_, [](const std::weak_ptr<base::Context>& c) { return c.expired(); });
  callContexts_.push_back(context);
  return context;
}

// Cancels the calls live at this moment. The server stays usable: a context made after the swap is
// not cancelled.
void ProviderServer::stopProvider() {
  std::vector<std::weak_ptr<base::Context>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live.swap(callContexts_);
  }
  // Runs outside the lock, so whatever cancel() sets off can call back into the server without
  // blocking on mutex_. Calls that have finished meanwhile fail to lock and are skipped.
  for (const std::weak_ptr<base::Context>& weak : live)
    if (std::shared_ptr<base::Context> context = weak.lock()) context->cancel();
}

// Problems found before the read starts are answered at once through `done`. Otherwise `done`
// moves into `finish`, and the answer comes when the read ends, possibly after this method has
// returned.
void ProviderServer::readDataSource(std::shared_ptr<base::Context> ctx, const std::string& typeName,
                                    const ConfigDecoder& decode, ReadDone done) {
  ReadResult result;
  // Refers into `result`, so it must not be used once `result` has been moved into `finish`.
  Diagnostics& diags = result.diagnostics;
  ctx->trace("Checking DataSourceTypes lock");
  auto factory = dataSourceFactories_.find(typeName);
  if (factory == dataSourceFactories_.end()) {
    diags.append(typeNotFound(TypeKind::DataSource, typeName));
    return done(std::move(result));
  }
  diags.append(dataSourceSchemaDiagnostics_.at(typeName));
  if (diags.HasError()) return done(std::move(result));
  const Schema& schema = schemas_.dataSources.at(typeName);
  std::optional<Value> config = decodeConfig(decode, schema.objectType(), diags);
  // Only a failed conversion stops here; a null configuration goes on to the read, unlike in
  // validation.
  if (!config) return done(std::move(result));
  // Shared ownership, because `finish` keeps a copy while this method still calls StartRead
  // through its own.
  std::shared_ptr<DataSource> instance = newConfiguredDataSource(*ctx, factory->second, diags);
  if (!instance) return done(std::move(result));

  ReadDataSourceResponse initial;
  // The state starts out as the configuration, which gives it the schema's object type; State::set
  // needs that type to encode a model.
  initial.state.raw = *config;
  // Answers the caller. Holds the data source until the read has ended and
  // its callbacks are gone.
  auto finish = [ctx, instance, result = std::move(result),
                 done = std::move(done)](ReadDataSourceResponse resp) mutable {
    // Only the steps that may throw are inside, so `done` below is reached even if the trace or
    // the append fails.
    try {
      ctx->trace("Called provider defined DataSource Read");
      result.diagnostics.append(resp.diagnostics);
    } catch (...) {
      // Out of memory or a throwing tracer: the caller is answered all the same.
    }
    result.state = std::move(resp.state.raw);
    done(std::move(result));
  };
  // Takes `initial` before the StartRead call below moves from it.
  ReadDataSourceDone readDone(initial, std::move(finish));
  ctx->trace("Calling provider defined DataSource Read");
  try {
    instance->StartRead(ctx, ReadDataSourceRequest{Config{*config}}, std::move(initial), readDone);
  } catch (...) {
    readDone.fail();  // nothing when the read already ended
  }
}

}  // namespace zelk::framework
