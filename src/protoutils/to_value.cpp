/*
 * Writes the leaf values for the Fill templates, hands them the emptied Struct or ListValue they
 * recurse into, and turns map keys and field names into text.
 */
#include "protoutils/to_value.h"

#include <array>
#include <charconv>

#include "protoutils/text.h"

namespace rfid_agent::protoutils::detail {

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

// Clearing matters when out already holds a struct, as one passed to ToValueInto may: its old
// fields would remain.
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

// Shortest text that reads back as the same double: 1.0 gives "1", but 0.1f, widened by MapKey,
// gives "0.10000000149011612".
std::string KeyText(double key) {
  std::array<char, 32> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), key);
  if (error != std::errc()) return "NaN";
  return std::string(buffer.data(), end);
}

// Changes ASCII letters only, whatever the locale: "ThingId" becomes "thingid".
std::string LowerName(std::string_view name) {
  std::string result(name);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace rfid_agent::protoutils::detail
