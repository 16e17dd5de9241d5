// The resolve request's query string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::provider {

// Form-encodes one key or value byte by byte: ASCII letters, digits and
// "-._~" stay, a space becomes "+", every other byte becomes "%XX".
std::string escapeQueryComponent(std::string_view text);

// "env=<environment>[&folder=<folder>]&project=<project>": keys in byte
// order, empty values kept as "key=". `folder` is left out when absent.
std::string encodeResolveQuery(std::string_view project, std::string_view environment,
                               std::optional<std::string_view> folder);

}  // namespace zelk::provider
