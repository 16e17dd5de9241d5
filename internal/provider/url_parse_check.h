// The URL check made before a request is built.
//
// A URL reference is accepted unless it is malformed in one of these ways
// (the cause text in parentheses):
//   - a byte below 0x20 or 0x7F anywhere ("net/url: invalid control
//     character in URL");
//   - a scheme separator ":" as the first byte ("missing protocol scheme");
//   - no scheme and a first path segment holding ":" ("first path segment in
//     URL cannot contain colon"), e.g. "127.0.0.1:8080/x";
//   - in the authority: "[" without "]" ("missing ']' in host"), a port with
//     anything but digits ("invalid port \":x\" after host"), a user part
//     with characters outside the allowed set ("net/url: invalid userinfo"),
//     a host byte that may not appear there ("invalid character \" \" in host
//     name"), or a "%" escape in the host for an ASCII byte other than %25;
//   - a malformed "%" escape in the user part, host, path or fragment
//     ("invalid URL escape \"%zz\"").
// The query is not checked, and a URL with a scheme but no "/" after it is
// taken as opaque and not checked further. A missing or unsupported scheme
// and a missing host are left to the send step.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelk::provider {

// Succeeds when `url` parses; else fails with `parse "<url up to any #>":
// <cause>` (the whole URL when the fragment is at fault). `shown`, when
// given, turns the URL into the text quoted (to hide a password, say).
base::Status checkRequestUrl(std::string_view url,
                             std::string (*shown)(const std::string&) = nullptr);

}  // namespace zelk::provider
