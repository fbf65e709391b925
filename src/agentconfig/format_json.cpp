/*
 * Parses JSON text with the nlohmann library and flattens the tree into one map of dotted keys.
 * ParseJson hands each top-level member to Add, which calls itself for nested objects and writes
 * into the same map. A parser exception becomes an error whose text has passed through
 * CleanMessage.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "agentconfig/format_parsers.h"

namespace rfid_agent::agentconfig::formats {
namespace {

using nlohmann::json;

// Top-level members arrive with depth 1, so {"a":{"b":5}} gives a Composite entry at "a" and the
// Integer text "5" at "a.b".
void Add(SettingMap& map, const std::string& key, const json& value, int depth) {
  switch (value.type()) {
    case json::value_t::object:
      AddSetting(map, key, SettingValue::Composite());
      if (depth >= kMaxFlattenDepth) return;
      for (const auto& [name, member] : value.items()) {
        Add(map, ChildKey(key, name), member, depth + 1);
      }
      return;
    case json::value_t::null:
      AddSetting(map, key, SettingValue::Null());
      return;
    case json::value_t::boolean:
      AddSetting(map, key, SettingValue::FromBool(value.get<bool>()));
      return;
    case json::value_t::number_integer:
      AddSetting(map, key,
                 {SettingValue::Kind::Integer, std::to_string(value.get<std::int64_t>())});
      return;
    // The library holds non-negative integers as unsigned. Reading 18446744073709551615 as int64_t
    // would turn it negative, hence the separate case.
    case json::value_t::number_unsigned:
      AddSetting(map, key,
                 {SettingValue::Kind::Integer, std::to_string(value.get<std::uint64_t>())});
      return;
    case json::value_t::number_float:
      AddSetting(map, key, {SettingValue::Kind::Float, FloatText(value.get<double>())});
      return;
    case json::value_t::string:
      AddSetting(map, key, SettingValue::FromText(value.get<std::string>()));
      return;
    // An array leaves a mark that the key exists, but its elements are dropped.
    default:
      AddSetting(map, key, SettingValue::Composite());
      return;
  }
}

// The library's message without its tag and without the "last read" excerpt of the input.
std::string CleanMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  const auto excerpt = what.find("; last read");
  if (excerpt != std::string_view::npos) what = what.substr(0, excerpt);
  return RedactQuoted(what);
}

}  // namespace

common::Result<SettingMap> ParseJson(std::string_view text) {
  json document;
  try {
    document = json::parse(text.begin(), text.end());
  } catch (const json::exception& error) {
    return common::Error::New(CleanMessage(error.what()));
  }
  if (!document.is_object()) {
    return common::Error::New("the file does not hold a table of keys at its top level");
  }
  SettingMap map;
  // Members come sorted by name, not in file order, so of "Port" and "port" the lower-case one is
  // stored last and wins.
  for (const auto& [name, member] : document.items())
    Add(map, name, member, 1);
  return map;
}

}  // namespace rfid_agent::agentconfig::formats
