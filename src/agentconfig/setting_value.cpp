/*
 * Converts a stored value into the text or boolean that a field needs. Both functions choose by
 * the value's kind and return nullopt for what cannot be converted, which keeps that case apart
 * from an empty text or a plain false.
 */
#include "agentconfig/setting_value.h"

#include <cstdlib>

#include "agentconfig/go_text.h"

namespace rfid_agent::agentconfig {

std::optional<std::string> AsText(const SettingValue& value) {
  switch (value.kind) {
    case SettingValue::Kind::Composite:
      return std::nullopt;
    case SettingValue::Kind::Null:
      return std::string();
    default:
      return value.text;
  }
}

std::optional<bool> AsBool(const SettingValue& value) {
  switch (value.kind) {
    case SettingValue::Kind::Composite:
      return std::nullopt;
    case SettingValue::Kind::Null:
      return false;
    case SettingValue::Kind::Bool:
      return value.text == "true";
    case SettingValue::Kind::Integer:
    case SettingValue::Kind::Float:
      // The number is compared after parsing, so "0", "0.0" and "-0" give false while "0.5" gives
      // true.
      return std::strtod(value.text.c_str(), nullptr) != 0.0;
    case SettingValue::Kind::Text:
      if (value.text.empty()) return false;
      return ParseBool(value.text);
  }
  return std::nullopt;
}

}  // namespace rfid_agent::agentconfig
