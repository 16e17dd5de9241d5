// The gRPC core features the provider executable registers (static build).
//
// gRPC builds its core configuration once, in grpc_core::BuildCoreConfiguration,
// and the stock library fills it with everything it ships: client channels,
// name resolvers, load-balancing policies, xDS, RLS and grpclb. The provider
// only serves; it never opens a channel, yet registering the client side
// links 2.7 MB of code and touches its pages at start-up. This definition
// takes the place of gRPC's own (an object of the executable, it is defined
// before the linker searches libgrpc.a) and registers the server side only,
// with the same calls in the same order as gRPC: channel-argument
// preconditioning, the TLS handshakers, the idle, HTTP, deadline and
// message-size filters, the resource quota, the security filters and the
// built-in channel stack stages.
//
// The functions are gRPC internals, declared here by their link names. CMake
// adds this file only for the gRPC release the list was written from
// (1.51.1), and only to the provider executable: test programs that open
// channels keep the stock configuration.
// socket_tests/release_tricks_guard_test.cpp checks the trimmed server's
// behaviour over its socket.
//
// Measured 2026-12-17 (bench/compare, 15 launch rounds, against the same
// link without this file): RSS 200 ms after the handshake 7.5 MiB against
// 9.5 (1.27x without it), CPU to the handshake line 1.12x [0.96-1.45]
// without it, the binary 3.6 MiB smaller. The instructions are the same
// (18.4 M under callgrind): what it saves is pages the kernel maps in.
#include <grpcpp/version_info.h>

static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51 &&
                  GRPC_CPP_VERSION_PATCH == 1,
              "gRPC 1.51.1's registrations (internal/release_tricks/CMakeLists.txt gates it)");

extern "C" {

using ZelkGrpcRegister = void(void* builder);

ZelkGrpcRegister zelk_grpc_event_engine_arg_preconditioning __asm__(
    "_ZN17grpc_event_engine12experimental44RegisterEventEngineChannelArgPreconditioningEPN9grpc_"
    "core17CoreConfiguration7BuilderE");
ZelkGrpcRegister zelk_grpc_security_handshakers __asm__(
    "_ZN9grpc_core35SecurityRegisterHandshakerFactoriesEPNS_17CoreConfiguration7BuilderE");
ZelkGrpcRegister zelk_grpc_channel_idle_filters __asm__(
    "_ZN9grpc_core26RegisterChannelIdleFiltersEPNS_17CoreConfiguration7BuilderE");
ZelkGrpcRegister zelk_grpc_http_filters __asm__(
    "_ZN9grpc_core19RegisterHttpFiltersEPNS_17CoreConfiguration7BuilderE");
ZelkGrpcRegister zelk_grpc_deadline_filter __asm__(
    "_ZN9grpc_core22RegisterDeadlineFilterEPNS_17CoreConfiguration7BuilderE");
ZelkGrpcRegister zelk_grpc_message_size_filter __asm__(
    "_ZN9grpc_core25RegisterMessageSizeFilterEPNS_17CoreConfiguration7BuilderE");
ZelkGrpcRegister zelk_grpc_resource_quota __asm__(
    "_ZN9grpc_core21RegisterResourceQuotaEPNS_17CoreConfiguration7BuilderE");
ZelkGrpcRegister zelk_grpc_security_filters __asm__(
    "_ZN9grpc_core23RegisterSecurityFiltersEPNS_17CoreConfiguration7BuilderE");
ZelkGrpcRegister zelk_grpc_builtins __asm__(
    "_ZN9grpc_core16RegisterBuiltinsEPNS_17CoreConfiguration7BuilderE");

// Replaces gRPC's grpc_core::BuildCoreConfiguration(CoreConfiguration::Builder*).
ZelkGrpcRegister zelk_grpc_build_core_configuration __asm__(
    "_ZN9grpc_core22BuildCoreConfigurationEPNS_17CoreConfiguration7BuilderE");

void zelk_grpc_build_core_configuration(void* builder) {
  zelk_grpc_event_engine_arg_preconditioning(builder);
  zelk_grpc_security_handshakers(builder);
  zelk_grpc_channel_idle_filters(builder);
  zelk_grpc_http_filters(builder);
  zelk_grpc_deadline_filter(builder);
  zelk_grpc_message_size_filter(builder);
  zelk_grpc_resource_quota(builder);
  // Next to last, as in gRPC, so the security filters keep their place.
  zelk_grpc_security_filters(builder);
  zelk_grpc_builtins(builder);
}

}  // extern "C"
