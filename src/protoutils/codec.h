#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace rfid_agent::protoutils {

// The message's standard binary encoding.
common::Result<std::string> Encode(const google::protobuf::Message& message);

// Decodes bytes into message, replacing its content. Fields with unknown numbers are skipped
// and dropped, so they never reach a later encoding. Malformed bytes (truncated, a length past
// the end, an overlong varint, invalid UTF-8 in a text, a known field with the wrong wire type)
// give an error that Is common::ErrInvalidMessage, and the message is left empty.
common::Error Decode(std::string_view bytes, google::protobuf::Message& message);

// For a message decoded elsewhere (for example received through gRPC): drops the unknown fields
// the runtime kept, in every sub-message, and fails as Decode does when one of them was a known
// field with the wrong wire type (which the runtime keeps as unknown instead of failing).
common::Error DropUnknownFields(google::protobuf::Message& message);

}  // namespace rfid_agent::protoutils
