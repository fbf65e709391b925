#include "protoutils/codec.h"

#include <limits>

#include "common/catalogue.h"

namespace rfid_agent::protoutils {

common::Result<std::string> Encode(const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return common::Error::New("cannot encode " + message.GetTypeName());
  }
  return bytes;
}

common::Error Decode(std::string_view bytes, google::protobuf::Message& message) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    message.Clear();
    return common::Error::Wrap("invalid message: cannot decode " + message.GetTypeName(),
                               common::ErrInvalidMessage);
  }
  message.DiscardUnknownFields();
  return {};
}

void DropUnknownFields(google::protobuf::Message& message) {
  message.DiscardUnknownFields();
}

}  // namespace rfid_agent::protoutils
