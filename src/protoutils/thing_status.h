#pragma once

#include <string>
#include <string_view>

namespace rfid_agent::protoutils {

// A thing's state as the gateway knows it: "online", "offline", "warning" or "error". It is a
// text; the status is not validated, the gateway's vocabulary decides.
class ThingStatus {
 public:
  ThingStatus() = default;
  // Implicit so that callers can write UpdateThingState(id, "online").
  ThingStatus(std::string status)
      : status_(std::move(status)) {}  // NOLINT(google-explicit-constructor)
  ThingStatus(const char* status)
      : status_(status ? status : "") {}                     // NOLINT(google-explicit-constructor)
  ThingStatus(std::string_view status) : status_(status) {}  // NOLINT(google-explicit-constructor)

  const std::string& String() const { return status_; }

  friend bool operator==(const ThingStatus&, const ThingStatus&) = default;

 private:
  std::string status_;
};

}  // namespace rfid_agent::protoutils
