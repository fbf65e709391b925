#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace rfid_agent::gateway_sim {

enum class EventKind {
  Listening,       // the server is up
  Stream,          // an agent opened the command stream
  StreamEnd,       // a command stream ended
  Refused,         // a call was refused for its metadata
  Sent,            // a command was sent to the agent
  Ack,             // the agent acknowledged (the first Ack of a stream is its greeting)
  Update,          // SendValueUpdate
  ActionResponse,  // SendActionResponse
  Trigger,         // SendEventTrigger
  SyncRequest,     // SendSyncCommandRequest
  AsyncRequest,    // SendAsyncCommandRequest
};
inline constexpr std::size_t kEventKinds = 11;

// "ack", "update", "action_response", ...; the names scenarios and JSON lines use.
std::string_view EventName(EventKind kind);
bool ParseEventKind(std::string_view name, EventKind& kind);

// One thing that happened, as recorded and printed.
struct Event {
  EventKind kind;
  int stream = 0;  // the command stream it belongs to (1, 2, ...), 0 for none
  std::string method;
  std::map<std::string, std::string> metadata;  // the call's metadata
  std::shared_ptr<const google::protobuf::Message> message;
  std::string json;     // the printed line; empty for what summary mode does not print
  std::string trigger;  // a Trigger's event name ("state", "tag_arrived", ...); else empty

  template <class M>
  const M* As() const {
    return dynamic_cast<const M*>(message.get());
  }
};

}  // namespace rfid_agent::gateway_sim
