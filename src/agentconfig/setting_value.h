#pragma once

#include <map>
#include <optional>
#include <string>

namespace rfid_agent::agentconfig {

// One value as a source holds it. Scalars keep their text form; the kind tells how the source
// typed it, which matters only when the value is converted for a field of the record.
struct SettingValue {
  enum class Kind {
    Text,
    Bool,
    Integer,
    Float,
    Null,       // present but empty (JSON null, YAML ~): the key is known, the value is not set
    Composite,  // a table or a list: no field of the record can take it
  };

  Kind kind = Kind::Text;
  std::string text;

  static SettingValue FromText(std::string value) { return {Kind::Text, std::move(value)}; }
  static SettingValue FromBool(bool value) { return {Kind::Bool, value ? "true" : "false"}; }
  static SettingValue Null() { return {Kind::Null, {}}; }
  static SettingValue Composite() { return {Kind::Composite, {}}; }

  friend bool operator==(const SettingValue&, const SettingValue&) = default;
};

// The value as text for a text field: scalars give their text, null gives "", a composite
// value has none.
std::optional<std::string> AsText(const SettingValue& value);

// The value as a boolean: true/false values, numbers (non-zero is true), the texts ParseBool
// accepts, and "" or null as false. Any other text and composite values have none.
std::optional<bool> AsBool(const SettingValue& value);

// Keys are lower case; nested tables appear as "parent.child" keys beside the parent's
// Composite entry.
using SettingMap = std::map<std::string, SettingValue>;

}  // namespace rfid_agent::agentconfig
