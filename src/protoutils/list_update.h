#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/gateway.pb.h"
#include "protoutils/encoded_list.h"

namespace rfid_agent::protoutils {

// The largest message a gateway takes: gRPC's default receive limit, which gateways keep. A
// larger update is refused, and the refused call ends the agent's connection.
inline constexpr std::size_t kGatewayMessageLimit = 4 * 1024 * 1024;

// Update {Delta {ID {thingId, name}, READ, ValueUpdated {timestamp, Value {ListValue {the first
// count entries of list}}}}}: the report of a list property.
::gateway::Update ListUpdate(std::uint64_t thingId, std::string_view name, const EncodedList& list,
                             std::size_t count, std::int64_t timestamp);

namespace list_update_detail {
// Every field of the envelope has a number below 16, so a one-byte tag (checked where the update
// is built).
inline constexpr std::size_t kTag = 1;
// A varint of 64 bits, the longest a length, an id, a time or an enum can take.
inline constexpr std::size_t kVarint = 10;
// A length-delimited field's tag and length.
inline constexpr std::size_t kFieldHeader = kTag + kVarint;
}  // namespace list_update_detail

// The most bytes ListUpdate puts around the entries of a list reported under a name of
// nameSize bytes, whatever the thing id, the time or the list's length.
constexpr std::size_t ListUpdateEnvelope(std::size_t nameSize) {
  using namespace list_update_detail;
  const std::size_t id = kFieldHeader                // Delta.id
                         + kTag + kVarint            // ID.thingId
                         + kFieldHeader + nameSize;  // ID.name
  const std::size_t type = kTag + kVarint;           // Delta.type
  const std::size_t value = kFieldHeader             // Delta.value: the encoded ValueUpdated
                            + kTag + kVarint         // ValueUpdated.timestamp
                            + kFieldHeader           // ValueUpdated.value
                            + kFieldHeader;          // Value.list_value
  return kFieldHeader                                // Update.deltas
         + id + type + value;
}

// Room left beyond the envelope, for a field the update may gain some day: the list gives up a
// few hundred EPCs of its four megabytes.
inline constexpr std::size_t kListCapacityMargin = 16 * 1024;

// The capacity of a list reported under a name of nameSize bytes: its update stays within
// kGatewayMessageLimit.
constexpr std::size_t ListCapacity(std::size_t nameSize) {
  return kGatewayMessageLimit - ListUpdateEnvelope(nameSize) - kListCapacityMargin;
}

}  // namespace rfid_agent::protoutils
