/*
 * Parses TOML text with toml++ and flattens its tables into one map of dotted keys. ParseToml
 * passes each top-level entry to Add, which recurses into tables and turns each other node into a
 * single entry. A parse error is reported with its position and a message that RedactQuoted has
 * filtered.
 */
#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>
#include <string>

#include "agentconfig/format_parsers.h"

namespace rfid_agent::agentconfig::formats {
namespace {

// Uses the library's own stream output, so dates and times become text in TOML notation, such as
// 2024-05-01.
template <class T>
std::string StreamText(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

void Add(SettingMap& map, const std::string& key, const toml::node& node, int depth) {
  if (const auto* table = node.as_table()) {
    AddSetting(map, key, SettingValue::Composite());
    // The table's own entry is already stored here, so a table at depth 16 stays visible as
    // Composite while its members are left out.
    if (depth >= kMaxFlattenDepth) return;
    for (const auto& [name, member] : *table) {
      Add(map, ChildKey(key, name.str()), member, depth + 1);
    }
  } else if (node.is_array()) {
    // Arrays of tables end here too: no keys are made for their elements.
    AddSetting(map, key, SettingValue::Composite());
  } else if (const auto* text = node.as_string()) {
    AddSetting(map, key, SettingValue::FromText(text->get()));
  } else if (const auto* integer = node.as_integer()) {
    AddSetting(map, key, {SettingValue::Kind::Integer, std::to_string(integer->get())});
  } else if (const auto* number = node.as_floating_point()) {
    AddSetting(map, key, {SettingValue::Kind::Float, FloatText(number->get())});
  } else if (const auto* boolean = node.as_boolean()) {
    AddSetting(map, key, SettingValue::FromBool(boolean->get()));
  } else if (const auto* date = node.as_date()) {
    AddSetting(map, key, SettingValue::FromText(StreamText(date->get())));
  } else if (const auto* time = node.as_time()) {
    AddSetting(map, key, SettingValue::FromText(StreamText(time->get())));
  } else if (const auto* date_time = node.as_date_time()) {
    AddSetting(map, key, SettingValue::FromText(StreamText(date_time->get())));
  } else {
    AddSetting(map, key, SettingValue::Composite());
  }
}

}  // namespace

common::Result<SettingMap> ParseToml(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // The library counts lines and columns from 1, so they go into the message unchanged.
    const auto& begin = error.source().begin;
    return common::Error::New(fmt::format("line {}, column {}: {}", begin.line, begin.column,
                                          RedactQuoted(error.description())));
  }
  SettingMap map;
  for (const auto& [name, member] : document)
    Add(map, std::string(name.str()), member, 1);
  return map;
}

}  // namespace rfid_agent::agentconfig::formats
