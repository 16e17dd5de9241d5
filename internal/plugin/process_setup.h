// What the provider process does to itself before anything else runs, and
// what keeps its memory (the token, secret values) off the disk.
//
//   __attribute__((constructor(101))) void prepare() { zelk::plugin::prepareProcess(); }
#pragma once

namespace zelk::plugin {

// Variables that make a library in the process write what it decrypts, or
// the keys to decrypt it: gRPC's tracers and their verbosity (the
// secure_endpoint tracer dumps decrypted frames) and the TLS key log that
// libcurl's OpenSSL backend writes.
inline constexpr const char* kLeakingVariables[] = {"GRPC_TRACE", "GRPC_VERBOSITY",
                                                    "SSLKEYLOGFILE"};

// Points each closed descriptor among 0, 1 and 2 at /dev/null, so that no
// descriptor opened later (gRPC's, a socket) takes a number the host
// redirects. Must run before anything opens a descriptor.
void openStandardDescriptors() noexcept;

// Removes kLeakingVariables from the environment. Must run before gRPC and
// libcurl initialise.
void clearLeakingVariables() noexcept;

// prctl(PR_SET_DUMPABLE): when false, a crash leaves no core dump and other
// processes of the same user cannot read the memory (ptrace, /proc/PID/mem).
void setDumpable(bool dumpable) noexcept;

// Every thread allocates from the main heap. By default each thread that
// allocates gets an arena of its own, set up on first use; the launch made
// nine of them, about 7 % of its CPU, and the provider's threads rarely
// allocate at the same time (each keeps a small cache of its own anyway).
void useOneMallocArena() noexcept;

// OpenSSL reads no configuration file (openssl.cnf, OPENSSL_CONF) for the
// life of the process, so loads no engine or provider module from disk
// (OPENSSL_ENGINES, OPENSSL_MODULES): in the static binary such a module
// would bring the host's shared libcrypto and libc into the process. Every
// OpenSSL user here (gRPC's TLS, libcurl, our own certificate code) then
// runs on the built-in algorithms. Must run before any of them initialises
// OpenSSL: the first initialisation decides.
void ignoreOpenSslConfiguration() noexcept;

// Raises the soft RLIMIT_NOFILE to the hard limit (capped at
// kMaxOpenFileLimit), as the Go runtime does for every Go program: the
// client hands down the user's soft limit, often 1024 or less, and every
// concurrent read holds a socket. Nothing here uses select(), so descriptor
// numbers above 1024 are safe.
void raiseOpenFileLimit() noexcept;
inline constexpr unsigned long kMaxOpenFileLimit = 1UL << 20;  // the kernel's default nr_open

// The six above, in that order, with dumpable false: the first thing the
// process entry does (debug mode makes the process dumpable again).
void prepareProcess() noexcept;

}  // namespace zelk::plugin
