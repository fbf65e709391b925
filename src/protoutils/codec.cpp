/*
 * Converts protobuf messages to and from bytes and makes a known field with the wrong wire type an
 * error. Decode parses, then hands the message to DropUnknownFields, which first walks it with
 * CheckWireTypes and then discards the unknown fields. Both decoding failures get their text from
 * Invalid.
 */
#include "protoutils/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <limits>
#include <vector>

#include "common/catalogue.h"

namespace rfid_agent::protoutils {
namespace {

common::Error Invalid(const google::protobuf::Message& message, const std::string& why) {
  return common::Error::Wrap("invalid message: cannot decode " + message.GetTypeName() + why,
                             common::ErrInvalidMessage);
}

// The runtime keeps a known field that arrived with another wire type as an unknown field;
// such a field is a decoding error here, not something to skip.
common::Error CheckWireTypes(const google::protobuf::Message& message) {
  const google::protobuf::Reflection& reflection = *message.GetReflection();
  const google::protobuf::Descriptor& descriptor = *message.GetDescriptor();
  const google::protobuf::UnknownFieldSet& unknown = reflection.GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const int number = unknown.field(i).number();
    if (descriptor.FindFieldByNumber(number) != nullptr) {
      return Invalid(message, ": field " + std::to_string(number) + " has the wrong wire type");
    }
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields yields only fields that are present, so unset sub-messages are not visited. Map
  // fields count as repeated messages here, which takes the walk into their entries too.
  reflection.ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
        if (auto error = CheckWireTypes(reflection.GetRepeatedMessage(message, field, i))) {
          return error;
        }
      }
    } else if (auto error = CheckWireTypes(reflection.GetMessage(message, field))) {
      return error;
    }
  }
  return {};
}

}  // namespace

common::Result<std::string> Encode(const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return common::Error::New("cannot encode " + message.GetTypeName());
  }
  return bytes;
}

common::Error Decode(std::string_view bytes, google::protobuf::Message& message) {
  // ParseFromArray takes an int length, so a larger size is refused before the cast could change
  // its value.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // A failed parse can leave the fields read so far in place; clearing removes them.
    message.Clear();
    return Invalid(message, "");
  }
  if (auto error = DropUnknownFields(message)) {
    message.Clear();
    return error;
  }
  return {};
}

common::Error DropUnknownFields(google::protobuf::Message& message) {
  // The check must run before the discard, because the unknown fields are its only evidence. On an
  // error the known fields stay set, which is why Decode clears the message itself.
  common::Error error = CheckWireTypes(message);
  message.DiscardUnknownFields();
  return error;
}

}  // namespace rfid_agent::protoutils
