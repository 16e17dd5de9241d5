// Decoding cost of a typical resolve answer (20 secrets, one with escapes),
// for instruction counts under callgrind:
//
//   valgrind --tool=callgrind --toggle-collect='*decodeResolveResponse*'
//            build/bench/zelk_resolve_decode_bench 1000
//
// Ir divided by the repetitions is the cost of one decode.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/provider/resolve_response_json.h"

namespace {

std::string typicalAnswer() {
  std::string body = "{\"secrets\":{";
  for (int i = 0; i < 19; ++i) {
    char entry[128];
    std::snprintf(entry, sizeof entry,
                  "%s\"APP_SECRET_%02d\":\"v%02d-9f8e7d6c5b4a39281706f5e4d3c2b1a0\"",
                  i == 0 ? "" : ",", i, i);
    body += entry;
  }
  body += ",\"APP_NOTE\":\"line\\nbreak \\u00e9\"},\"version\":3}";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const long repetitions = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  const std::string body = typicalAnswer();
  std::size_t kept = 0;
  for (long i = 0; i < repetitions; ++i) {
    const zelk::base::Result<zelk::provider::resolveResponse> out =
        zelk::provider::decodeResolveResponse(body);
    if (!out || !out->Secrets) return 1;
    kept += out->Secrets->size();
  }
  std::printf("%zu bytes, %zu secrets kept over %ld decodes\n", body.size(), kept, repetitions);
  return 0;
}
