/*
 * Maps event kinds to their text names and back through one table, so printing and parsing cannot
 * drift apart.
 */
#include "gateway_sim/event.h"

#include <array>
#include <utility>

namespace rfid_agent::gateway_sim {

namespace {

// A kind added to the enum needs a row here and a higher kEventKinds; a missing row would be
// value-initialized to Listening with an empty name.
constexpr std::array<std::pair<EventKind, std::string_view>, kEventKinds> kEventNames = {{
    {EventKind::Listening, "listening"},
    {EventKind::Stream, "stream"},
    {EventKind::StreamEnd, "stream_end"},
    {EventKind::Refused, "refused"},
    {EventKind::Sent, "sent"},
    {EventKind::Ack, "ack"},
    {EventKind::Update, "update"},
    {EventKind::ActionResponse, "action_response"},
    {EventKind::Trigger, "trigger"},
    {EventKind::SyncRequest, "sync_request"},
    {EventKind::AsyncRequest, "async_request"},
}};

}  // namespace

std::string_view EventName(EventKind kind) {
  for (const auto& [k, name] : kEventNames) {
    if (k == kind) return name;
  }
  return "unknown";
}

// Matches exactly; on an unknown name kind keeps its old value.
bool ParseEventKind(std::string_view name, EventKind& kind) {
  for (const auto& [k, n] : kEventNames) {
    if (n == name) {
      kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace rfid_agent::gateway_sim
