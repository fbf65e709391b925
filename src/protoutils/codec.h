#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace rfid_agent::protoutils {

// The message's standard binary encoding.
common::Result<std::string> Encode(const google::protobuf::Message& message);

// Decodes bytes into message (replacing its content). Fields with unknown numbers are dropped,
// so they never reach a later encoding. A malformed encoding gives an error that Is
// common::ErrInvalidMessage.
common::Error Decode(std::string_view bytes, google::protobuf::Message& message);

// Drops the unknown fields the runtime kept while decoding, in every sub-message too. For
// messages decoded by someone else (for example received by gRPC).
void DropUnknownFields(google::protobuf::Message& message);

}  // namespace rfid_agent::protoutils
