#include "protoutils/to_value.h"

#include <array>
#include <charconv>
#include <memory>

#include "protoutils/text.h"

namespace rfid_agent::protoutils::detail {
namespace {

// A Value that refers to a Struct or ListValue it does not own. The borrowed message is kept
// alive by the holder and detached from the Value before the Value is destroyed, so the Value
// never frees it. The Value is only handed out as const: changing its kind would free the
// borrowed message.
template <class Message>
class Borrowing {
 public:
  explicit Borrowing(std::shared_ptr<const Message> borrowed) : borrowed_(std::move(borrowed)) {
    auto* target = const_cast<Message*>(borrowed_.get());
    if constexpr (std::is_same_v<Message, Struct>) {
      value_.unsafe_arena_set_allocated_struct_value(target);
    } else {
      value_.unsafe_arena_set_allocated_list_value(target);
    }
  }
  ~Borrowing() {
    if constexpr (std::is_same_v<Message, Struct>) {
      value_.unsafe_arena_release_struct_value();
    } else {
      value_.unsafe_arena_release_list_value();
    }
  }
  Borrowing(const Borrowing&) = delete;
  Borrowing& operator=(const Borrowing&) = delete;

  const Value& value() const { return value_; }

 private:
  std::shared_ptr<const Message> borrowed_;
  Value value_;
};

template <class Message>
ValuePtr Share(std::shared_ptr<const Message> message) {
  if (!message) {
    // Nothing to refer to: the kind is still known, so give an empty one.
    auto empty = std::make_shared<Value>();
    if constexpr (std::is_same_v<Message, Struct>) {
      SetStruct(*empty);
    } else {
      SetList(*empty);
    }
    return empty;
  }
  auto holder = std::make_shared<const Borrowing<Message>>(std::move(message));
  return ValuePtr(holder, &holder->value());
}

}  // namespace

void SetNull(Value& out) {
  out.set_null_value(google::protobuf::NULL_VALUE);
}
void SetBool(Value& out, bool value) {
  out.set_bool_value(value);
}
void SetNumber(Value& out, double value) {
  out.set_number_value(value);
}
void SetText(Value& out, std::string_view text) {
  out.set_string_value(ValidUtf8(text));
}

Struct& SetStruct(Value& out) {
  Struct& result = *out.mutable_struct_value();
  result.Clear();
  return result;
}

ListValue& SetList(Value& out) {
  ListValue& result = *out.mutable_list_value();
  result.Clear();
  return result;
}

std::string KeyText(std::string_view key) {
  return ValidUtf8(key);
}
std::string KeyText(bool key) {
  return key ? "true" : "false";
}
std::string KeyText(std::int64_t key) {
  return std::to_string(key);
}
std::string KeyText(std::uint64_t key) {
  return std::to_string(key);
}

std::string KeyText(double key) {
  std::array<char, 32> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), key);
  if (error != std::errc()) return "NaN";
  return std::string(buffer.data(), end);
}

std::string LowerName(std::string_view name) {
  std::string result(name);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

ValuePtr ShareStruct(std::shared_ptr<const Struct> value) {
  return Share(std::move(value));
}
ValuePtr ShareList(std::shared_ptr<const ListValue> value) {
  return Share(std::move(value));
}

}  // namespace rfid_agent::protoutils::detail
