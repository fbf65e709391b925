#pragma once

#include <google/protobuf/message.h>

namespace rfid_agent::protoutils {

// Message equality: the same type and every known field equal. Scalars compare by value
// (numbers numerically), sub-messages recursively, and an absent sub-message equals only an
// absent one. Struct fields compare as maps, repeated fields element by element in order.
// Unknown fields are not part of a message here and are ignored.
bool Equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

// The same for messages that may be absent: two absent messages are equal, an absent one
// equals no present one.
bool Equal(const google::protobuf::Message* a, const google::protobuf::Message* b);

}  // namespace rfid_agent::protoutils
