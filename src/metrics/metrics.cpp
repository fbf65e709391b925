/*
 * Turns the metric enums into label text, reads a state back from its label, and moves a reader
 * between the shared state gauges. Set and Retire first settle the new state in one atomic, then
 * adjust the gauges according to the value they displaced. Retiring is final, since Set gives up
 * once it finds that mark.
 */
#include "metrics/metrics.h"

namespace rfid_agent::metrics {

std::string_view Name(CommandKind kind) {
  switch (kind) {
    case CommandKind::Thing:
      return "thing";
    case CommandKind::Property:
      return "property";
    case CommandKind::Delete:
      return "delete";
    case CommandKind::Write:
      return "write";
    case CommandKind::Writes:
      return "writes";
    case CommandKind::Action:
      return "action";
    case CommandKind::Config:
      return "config";
    case CommandKind::CommunicationStatus:
      return "communication_status";
    // With no default case, a compiler that checks enum switches can point out a new kind that has
    // no label.
    case CommandKind::Unknown:
    case CommandKind::Count:
      break;
  }
  return "unknown";
}

std::string_view Name(OutboundMethod method) {
  switch (method) {
    case OutboundMethod::SendValueUpdate:
      return "SendValueUpdate";
    case OutboundMethod::SendActionResponse:
      return "SendActionResponse";
    case OutboundMethod::SendEventTrigger:
      return "SendEventTrigger";
    case OutboundMethod::SendAsyncCommandRequest:
      return "SendAsyncCommandRequest";
    case OutboundMethod::Count:
      break;
  }
  return "unknown";
}

std::string_view Name(Outcome outcome) {
  return outcome == Outcome::Success ? "success" : "failure";
}

std::string_view Name(ReaderState state) {
  switch (state) {
    case ReaderState::Online:
      return "online";
    case ReaderState::Offline:
      return "offline";
    case ReaderState::Warning:
      return "warning";
    case ReaderState::Error:
      return "error";
    case ReaderState::Other:
    case ReaderState::Count:
      break;
  }
  return "other";
}

// Compares with Name's own labels, so the two cannot drift apart. The match is exact: "Online"
// gives Other. A state missing from this list also reads back as Other.
ReaderState ReaderStateOf(std::string_view status) {
  for (const ReaderState state :
       {ReaderState::Online, ReaderState::Offline, ReaderState::Warning, ReaderState::Error}) {
    if (status == Name(state)) return state;
  }
  return ReaderState::Other;
}

void ReaderStateCount::Set(ReaderState state) noexcept {
  const auto next = static_cast<std::int8_t>(state);
  std::int8_t current = state_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads current, so a Retire or an equal Set that got in first is noticed
    // here on the next round.
    if (current == kRetired || current == next) return;
  } while (!state_.compare_exchange_weak(current, next, std::memory_order_relaxed));
  // Whoever swapped the state moves the reader between the counts: each move is made once.
  metrics_.readers[IndexOf(state)].Add();
  // From kNone, Set(Online) only adds to readers[0]; a following Set(Error) adds to readers[3] and
  // takes one from readers[0].
  if (current != kNone) metrics_.readers[static_cast<std::size_t>(current)].Sub();
}

void ReaderStateCount::Retire() noexcept {
  const std::int8_t last = state_.exchange(kRetired, std::memory_order_relaxed);
  // Both marks are negative, so a second Retire, such as the destructor's after an explicit one,
  // subtracts nothing.
  if (last >= 0) metrics_.readers[static_cast<std::size_t>(last)].Sub();
}

}  // namespace rfid_agent::metrics
