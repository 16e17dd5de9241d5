#!/usr/bin/env python3
"""Checks which layer includes what: every #include under internal/ must be
one its directory may use. Prints each breach and exits 1 when there is one.

    tools/check_layers.py [SOURCE_ROOT]

Angle-bracket includes are the standard library or the system unless they
name a library below. Test code (*_test.cpp and testing/ directories) may
also use GoogleTest, nlohmann's JSON reader (to read what the code under test
wrote), brotli (the loopback HTTP server compresses with it) and nghttp2 (the
HTTP/2 test peers), and the test helpers (testing/ directories) of its own
layer and of the layers it may use.
Tests of the built binary over its socket need every layer; they live in
socket_tests/, outside this check.
"""

import pathlib
import re
import sys

# Libraries known by the first part of their include path.
LIBRARIES = {
    "curl/": "libcurl",
    "openssl/": "openssl",
    "zlib.h": "zlib",
    "brotli/": "brotli",
    "ares": "c-ares",
    "nghttp2/": "nghttp2",
    "grpc/": "grpc",
    "grpcpp/": "grpc",
    "absl/": "grpc",
    "google/protobuf/": "grpc",
    "nlohmann/": "nlohmann",
    "gtest/": "gtest",
    "gmock/": "gtest",
}

# What each layer may include: project layers, then libraries. The generated
# protocol code ("*.pb.h") counts as the library "proto".
LAYERS = {
    "base": (set(), set()),
    "logging": ({"base"}, set()),
    "framework": ({"base"}, set()),
    "httpclient": ({"base"}, {"libcurl", "openssl", "zlib"}),
    "rpc": ({"base", "logging"}, {"grpc", "proto", "openssl", "nghttp2"}),
    "plugin": ({"base", "logging", "rpc"}, {"grpc", "openssl", "proto"}),
    "proto6": ({"base", "framework", "logging", "rpc"}, {"grpc", "proto"}),
    "provider": ({"base", "framework", "httpclient"}, set()),
}

# Libraries open to test code beyond its layer's.
TEST_LIBRARIES = {"gtest", "nlohmann", "brotli", "nghttp2"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def classify(delim, path):
    """("layer", name), ("helpers", layer) or ("library", name); None for std/system."""
    if delim == '"':
        if path.endswith(".pb.h"):
            return ("library", "proto")
        m = re.match(r"internal/([a-z0-9_]+)/(testing/)?", path)
        if m:
            return ("helpers", m.group(1)) if m.group(2) else ("layer", m.group(1))
        return ("other", path)
    for prefix, library in LIBRARIES.items():
        if path.startswith(prefix):
            return ("library", library)
    return None


def is_test_code(rel):
    return rel.name.endswith("_test.cpp") or "testing" in rel.parts


def breaches(root):
    found = []
    internal = root / "internal"
    for source in sorted(internal.rglob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        rel = source.relative_to(internal)
        layer = rel.parts[0]
        if layer not in LAYERS:
            found.append(f"internal/{rel}: directory internal/{layer} is not a known layer")
            continue
        layers, libraries = LAYERS[layer]
        layers = layers | {layer}
        test = is_test_code(rel)
        for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind = classify(m.group(1), m.group(2))
            if kind is None:
                continue
            what, name = kind
            allowed = (
                (what == "layer" and name in layers)
                or (what == "library" and (name in libraries or (test and name in TEST_LIBRARIES)))
                or (what == "helpers" and test and name in layers)
            )
            if not allowed:
                found.append(f"internal/{rel}:{number}: {layer} may not include {m.group(2)}")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    found = breaches(root.resolve())
    for line in found:
        print(line)
    if found:
        print(f"layer check failed; the rules are in {pathlib.Path(__file__).name}")
        return 1
    print("layer check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
