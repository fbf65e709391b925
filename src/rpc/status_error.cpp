/*
 * Turns failed gRPC statuses into the agent's errors and finds the code again beneath wrapping
 * errors, so callers can decide by code rather than by text.
 */
#include "rpc/status_error.h"

#include <array>
#include <memory>
#include <string_view>

namespace rfid_agent::rpc {

std::string CodeName(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order must match gRPC's enumeration: 5 gives NotFound, 14
  // Unavailable.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // A negative code wraps to a huge index and so takes the numeric fallback, as 17 does with
  // "Code(17)".
  const auto index = static_cast<std::size_t>(code);
  if (index < kNames.size()) return std::string(kNames[index]);
  return "Code(" + std::to_string(static_cast<int>(code)) + ")";
}

std::string StatusError::Message() const {
  return "rpc error: code = " + CodeName(code_) + " desc = " + description_;
}

common::Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  return common::Error(
      std::make_shared<const StatusError>(status.error_code(), status.error_message()));
}

std::optional<grpc::StatusCode> StatusCodeOf(const common::Error& error) {
  // Goes from the outermost error inwards, so the first status found wins; an empty error ends the
  // walk before Object() is used.
  for (const common::Error* current = &error; current != nullptr && *current;
       current = current->Object()->Cause()) {
    if (const auto* status = current->As<StatusError>()) return status->Code();
  }
  return std::nullopt;
}

}  // namespace rfid_agent::rpc
