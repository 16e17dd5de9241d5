// How a gRPC call ends: a status code and a message for the client (the
// trailers grpc-status and grpc-message).
//
//   call->finish(rpc::Status(rpc::StatusCode::kNotFound, "unknown service"));
//   call->finish(rpc::Status());  // OK
#pragma once

#include <string>
#include <utility>

namespace zelk::rpc {

// The codes gRPC defines, with their wire numbers.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

class Status {
 public:
  Status() = default;  // OK
  explicit Status(StatusCode code, std::string message = {})
      : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

}  // namespace zelk::rpc
