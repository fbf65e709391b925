/*
 * Turns the agent's calls on its gateway service into short texts in one ordered list that a test
 * can read, clear or wait on. Most events are built on the calling thread, appended under mutex_
 * and announced to waiters; command requests, write confirmations and UpdateValue leave no event.
 * List reports take a second path: the event starts as "name=" while the encoded list is set
 * aside, and its text is filled in when Events or WaitUntil looks. List reports can also be held
 * or made to fail.
 */
#include "device/recording_service.h"

#include <algorithm>
#include <map>

namespace rfid_agent::testing {
namespace {

// The token is already finished when it is handed out, so a caller that waits on it goes straight
// on.
outbound::WaitTokenPtr Completed() {
  auto token = outbound::NewToken();
  api::Ack ack;
  ack.set_status(api::SUCCESS);
  token->Done(&ack, {});
  return token;
}

}  // namespace

// Expects rendered texts, as Events returns them. "scan=[A,B]" loses its 6-character prefix and
// the closing bracket, and "A,B" then yields A and B; "scan=[]" yields an empty list rather than
// being skipped.
std::vector<std::vector<std::string>> RecordingService::ScanLists(
    const std::vector<std::string>& events) {
  std::vector<std::vector<std::string>> lists;
  for (const std::string& event : events) {
    if (event.rfind("scan=[", 0) != 0) continue;
    std::vector<std::string> epcs;
    std::string_view rest(event);
    rest.remove_prefix(6);
    rest.remove_suffix(1);
    while (!rest.empty()) {
      // For the last entry find returns npos, which the minimum turns into the length of what is
      // left.
      const std::size_t comma = std::min(rest.find(','), rest.size());
      epcs.emplace_back(rest.substr(0, comma));
      // The comma goes too, except after the last entry: with "B" left, comma + 1 is 2 but only 1
      // character may be removed.
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    lists.push_back(std::move(epcs));
  }
  return lists;
}

// Lists recurse, so nested ones keep their brackets. Strings are not escaped: a comma inside one
// looks like a separator.
std::string RecordingService::Text(const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kStringValue:
      return value.string_value();
    case google::protobuf::Value::kNullValue:
      return "null";
    case google::protobuf::Value::kNumberValue:
      return std::to_string(value.number_value());
    case google::protobuf::Value::kBoolValue:
      return value.bool_value() ? "true" : "false";
    case google::protobuf::Value::kListValue: {
      std::string text = "[";
      for (int i = 0; i < value.list_value().values_size(); ++i) {
        if (i > 0) text += ",";
        text += Text(value.list_value().values(i));
      }
      return text + "]";
    }
    case google::protobuf::Value::kStructValue:
      return "{struct}";
    default:
      return "<unset>";
  }
}

void RecordingService::record(std::string event) {
  {
    const common::MutexLock lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

outbound::WaitTokenPtr RecordingService::ASynchronousRequestCommand(gateway::CommandRequest) {
  return Completed();
}

outbound::WaitTokenPtr RecordingService::ConfirmPropertyWrite(
    std::uint64_t, std::vector<outbound::PropertyDelta>) {
  return Completed();
}

outbound::WaitTokenPtr RecordingService::ResponseToAction(gateway::ActionResponse response) {
  api::ActionExecuted executed;
  executed.ParseFromString(response.actionexecuted());
  record("response=" + api::ResponseStatus_Name(executed.status()) + ":" +
         (executed.has_output() ? Text(executed.output()) : std::string("<none>")));
  return Completed();
}

common::Result<std::vector<gateway::AgentCommand>> RecordingService::SynchronousRequestCommand(
    gateway::CommandRequest, std::chrono::nanoseconds) {
  return std::vector<gateway::AgentCommand>{};
}

outbound::WaitTokenPtr RecordingService::TriggerEvent(std::uint64_t, std::string eventName,
                                                      protoutils::ValuePtr value) {
  std::string event = "trigger=" + eventName + ":";
  if (value && value->has_struct_value()) {
    // Fields in the order of their names, so that a test can compare the text.
    std::map<std::string, std::string> fields;
    for (const auto& [key, field] : value->struct_value().fields())
      fields.emplace(key, Text(field));
    // The first field follows the colon directly and later ones get a comma, as in
    // "trigger=x:a=1,b=2" for two text fields. A value that is no struct leaves just "trigger=x:".
    for (const auto& [key, text] : fields)
      event += (event.back() == ':' ? "" : ",") + key + "=" + text;
  }
  record(std::move(event));
  return Completed();
}

outbound::WaitTokenPtr RecordingService::UpdatePropertyValue(
    std::uint64_t, std::vector<outbound::PropertyDelta> deltas) {
  std::string event;
  for (const outbound::PropertyDelta& delta : deltas) {
    if (!event.empty()) event += "|";
    event += delta.Name + "=" + (delta.Value ? Text(*delta.Value) : std::string("<none>"));
  }
  record(std::move(event));
  return Completed();
}

outbound::WaitTokenPtr RecordingService::UpdateThingState(
    std::uint64_t, protoutils::ThingStatus status, std::vector<protoutils::StateOption> options) {
  protoutils::StateUpdate update{.Status = std::move(status)};
  // Options may change the update, so the text is built after the last of them has run.
  for (const auto& option : options)
    option(update);
  record("state=" + update.Status.String() + ":" + update.Reason);
  return Completed();
}

outbound::WaitTokenPtr RecordingService::UpdateValue(gateway::Update) {
  return Completed();
}

outbound::WaitTokenPtr RecordingService::UpdatePropertyList(
    std::uint64_t, std::string_view name,
    const std::shared_ptr<const protoutils::EncodedList>& list, std::size_t count) {
  bool fail = false;
  {
    // The flags are read under the lock, but recordList runs after it is released because it locks
    // mutex_ itself. Holding wins over failing: a held report returns before fail is looked at.
    const common::MutexLock lock(mutex_);
    fail = failScan_;
    if (holdScan_) {
      // A gateway that does not answer: the report waits, and a newer list takes its place, as
      // in the agent's outbox.
      held_ = HeldList{0, list, count, std::string(name)};
      // Reports made during one hold share this token, so the release answers all of them although
      // only the newest list is recorded.
      if (!heldToken_) heldToken_ = outbound::NewToken();
      return heldToken_;
    }
  }
  recordList(name, list, count);
  if (!fail) return Completed();
  auto failed = outbound::NewToken();
  failed->Done(nullptr, common::Error::New("connection closed"));
  return failed;
}

void RecordingService::recordList(std::string_view name,
                                  std::shared_ptr<const protoutils::EncodedList> list,
                                  std::size_t count) {
  {
    // Written out when the events are read: the caller, a reader loop, must not pay for it.
    const common::MutexLock lock(mutex_);
    // The unfinished text keeps the list's place among the other events; its index is what
    // renderLocked uses to complete it.
    events_.push_back(std::string(name) + "=");
    // Copies the pointer, since the next line moves it away.
    lists_.push_back({events_.size() - 1, list, count});
    lastList_ = HeldList{events_.size() - 1, std::move(list), count};
  }
  changed_.notify_all();
}

// Decodes a copy outside the lock, so recording is not held up. With no list recorded since the
// last Clear, the result is a value with no kind set.
google::protobuf::Value RecordingService::LastListValue() const {
  std::optional<HeldList> last;
  {
    const common::MutexLock lock(mutex_);
    last = lastList_;
  }
  api::ValueUpdated decoded;
  if (last) decoded.ParseFromString(last->list->EncodeValueUpdated(1, last->count));
  return decoded.value();
}

// Each pending list is appended to its "name=" text once; lists_ is then emptied, as a second pass
// would append the value again.
void RecordingService::renderLocked() const {
  for (const HeldList& pending : lists_) {
    api::ValueUpdated decoded;
    decoded.ParseFromString(pending.list->EncodeValueUpdated(1, pending.count));
    events_[pending.event] += Text(decoded.value());
  }
  lists_.clear();
}

std::vector<std::string> RecordingService::Events() const {
  const common::MutexLock lock(mutex_);
  renderLocked();
  return events_;
}

// events_ and lists_ must go together, because pending lists refer to events by index. A held list
// stays and is recorded on release.
void RecordingService::Clear() {
  const common::MutexLock lock(mutex_);
  events_.clear();
  lists_.clear();
  lastList_.reset();
}

bool RecordingService::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&text](const std::vector<std::string>& events) {
        return std::find(events.begin(), events.end(), text) != events.end();
      },
      timeout);
}

// Lists are rendered before each check, so pred sees complete texts. It runs with mutex_ held and
// must not call methods that lock it, such as Events.
bool RecordingService::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                                 std::chrono::milliseconds timeout) {
  common::MutexLock lock(mutex_);
  return lock.WaitFor(changed_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    renderLocked();
    return pred(events_);
  });
}

void RecordingService::FailScanUpdates(bool fail) {
  const common::MutexLock lock(mutex_);
  failScan_ = fail;
}

void RecordingService::HoldScanUpdates(bool hold) {
  std::optional<HeldList> held;
  std::shared_ptr<outbound::Token> token;
  {
    const common::MutexLock lock(mutex_);
    holdScan_ = hold;
    if (hold) return;
    // Leaves both members empty, so the next hold starts with a fresh token.
    held = std::exchange(held_, std::nullopt);
    token = std::exchange(heldToken_, nullptr);
  }
  // Recorded before the token is answered: whoever sees the report succeed finds its event already
  // there.
  if (held) recordList(held->name, std::move(held->list), held->count);
  if (token) {
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    token->Done(&ack, {});
  }
}

}  // namespace rfid_agent::testing
