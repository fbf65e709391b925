#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <string>

#include "common/error.h"

namespace rfid_agent::rpc {

// An error that carries the gRPC status that caused it. Its text is the usual rendering of a
// status: "rpc error: code = Unavailable desc = ...".
class StatusError final : public common::ErrorObject {
 public:
  StatusError(grpc::StatusCode code, std::string description)
      : code_(code), description_(std::move(description)) {}

  std::string Message() const override;
  grpc::StatusCode Code() const { return code_; }
  const std::string& Description() const { return description_; }

 private:
  grpc::StatusCode code_;
  std::string description_;
};

// The name of a status code as it appears in status texts ("Unavailable", "NotFound").
std::string CodeName(grpc::StatusCode code);

// No error for an OK status, else an error carrying the status.
common::Error FromStatus(const grpc::Status& status);
// The status code an error carries, if any.
std::optional<grpc::StatusCode> StatusCodeOf(const common::Error& error);

}  // namespace rfid_agent::rpc
