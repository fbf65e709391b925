#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rfid_agent::agent {

// The inputs of an action request. An input that is missing, or of another kind, counts as the
// empty text or 0; numbers are truncated toward zero.
class ActionInput {
 public:
  // input may be null (no input) or any value; only a structure carries inputs.
  explicit ActionInput(const google::protobuf::Value* input);

  std::string Text(std::string_view key) const;
  std::int64_t Integer(std::string_view key) const;

 private:
  const google::protobuf::Value* field(std::string_view key) const;

  const google::protobuf::Struct* inputs_ = nullptr;
};

}  // namespace rfid_agent::agent
