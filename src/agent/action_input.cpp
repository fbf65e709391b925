/*
 * Looks up named inputs in a protobuf structure and turns them into plain text or integers. The
 * structure is borrowed, not copied, so the value given must outlive the object. Both readers go
 * through field, where no structure and no such key look the same.
 */
#include "agent/action_input.h"

#include <cmath>
#include <limits>

namespace rfid_agent::agent {

ActionInput::ActionInput(const google::protobuf::Value* input) {
  if (input != nullptr && input->has_struct_value()) inputs_ = &input->struct_value();
}

const google::protobuf::Value* ActionInput::field(std::string_view key) const {
  if (inputs_ == nullptr) return nullptr;
  const auto found = inputs_->fields().find(std::string(key));
  return found == inputs_->fields().end() ? nullptr : &found->second;
}

std::string ActionInput::Text(std::string_view key) const {
  const google::protobuf::Value* value = field(key);
  return value != nullptr && value->has_string_value() ? value->string_value() : std::string();
}

std::int64_t ActionInput::Integer(std::string_view key) const {
  const google::protobuf::Value* value = field(key);
  if (value == nullptr || !value->has_number_value()) return 0;
  const double number = std::trunc(value->number_value());
  // Out of range (or not a number at all): nothing sensible to truncate to.
  constexpr double kLimit = 9.2e18;
  // Written as a negated range test so that NaN is refused too. The limit is under 2^63, which
  // keeps the cast defined.
  if (!(number > -kLimit && number < kLimit)) return 0;
  return static_cast<std::int64_t>(number);
}

}  // namespace rfid_agent::agent
