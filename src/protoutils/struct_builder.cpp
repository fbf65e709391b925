/*
 * Backs the chained builder: field yields an empty slot for a key, which the header's templates
 * fill, and the Marshal methods encode the structure as it stands, leaving it unchanged.
 */
#include "protoutils/struct_builder.h"

#include <google/protobuf/util/json_util.h>

#include "protoutils/codec.h"

namespace rfid_agent::protoutils {

std::shared_ptr<google::protobuf::Struct> NewStruct() {
  return std::make_shared<google::protobuf::Struct>();
}

StructBuilder::StructBuilder() : s_(NewStruct()) {}

google::protobuf::Value& StructBuilder::field(std::string_view key) {
  google::protobuf::Value& value = (*s_->mutable_fields())[detail::KeyText(key)];
  // A key used before returns its old value, cleared here so that nothing of it mixes with the new
  // one.
  value.Clear();
  return value;
}

common::Result<std::string> StructBuilder::MarshalProto() const {
  return Encode(*s_);
}

common::Result<std::string> StructBuilder::MarshalJson() const {
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(*s_, &json);
  if (!status.ok()) return common::Error::New(std::string(status.message()));
  return json;
}

}  // namespace rfid_agent::protoutils
