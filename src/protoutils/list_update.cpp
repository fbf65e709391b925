/*
 * Wraps a list's encoding in a gateway update with a single READ delta that names the thing and
 * the property. The list supplies finished bytes for the delta's value, so its entries are never
 * built as messages here. The header's size bounds depend on this exact set of fields.
 */
#include "protoutils/list_update.h"

#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <string>

#include "common.pb.h"

namespace rfid_agent::protoutils {

// ListUpdateEnvelope counts a one-byte tag per field.
static_assert(std::max<int>({::gateway::Update::kDeltasFieldNumber,
                             ::gateway::Delta::kIdFieldNumber, ::gateway::Delta::kTypeFieldNumber,
                             ::gateway::Delta::kValueFieldNumber, ::api::ID::kThingIdFieldNumber,
                             ::api::ID::kNameFieldNumber,
                             ::api::ValueUpdated::kTimestampFieldNumber,
                             ::api::ValueUpdated::kValueFieldNumber,
                             google::protobuf::Value::kListValueFieldNumber}) < 16);

::gateway::Update ListUpdate(std::uint64_t thingId, std::string_view name,
                             const EncodedList& list, std::size_t count,
                             std::int64_t timestamp) {
  ::gateway::Update update;
  ::gateway::Delta& delta = *update.add_deltas();
  delta.mutable_id()->set_thingid(thingId);
  delta.mutable_id()->set_name(std::string(name));
  delta.set_type(::gateway::Delta::READ);
  // The entries are read during this call. For a name of 4 bytes ListUpdateEnvelope allows 103
  // bytes around them; another field would have to be counted there.
  delta.set_value(list.EncodeValueUpdated(timestamp, count));
  return update;
}

}  // namespace rfid_agent::protoutils
