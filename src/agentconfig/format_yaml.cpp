/*
 * Parses YAML text with yaml-cpp and flattens its mappings into one map of dotted keys. ParseYaml
 * checks the top level, then Add walks each member and recurses into nested mappings. Unlike the
 * library's exceptions, a bad key travels back as a returned error; both are worded by
 * PositionError.
 */
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "agentconfig/format_parsers.h"

namespace rfid_agent::agentconfig::formats {
namespace {

common::Error PositionError(const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null()) return common::Error::New(RedactQuoted(what));
  return common::Error::New(
      fmt::format("line {}, column {}: {}", mark.line + 1, mark.column + 1, RedactQuoted(what)));
}

// Plain scalars keep the text as written: an id such as 0123 stays 0123. A boolean field
// converts the text when the record is decoded.
common::Error Add(SettingMap& map, const std::string& key, const YAML::Node& node, int depth) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      AddSetting(map, key, SettingValue::Composite());
      if (depth >= kMaxFlattenDepth) return {};
      for (const auto& member : node) {
        // Scalar() has no usable text for a sequence, mapping or null key, so such keys are
        // refused before a dotted key is built.
        if (!member.first.IsScalar())
          return PositionError(member.first.Mark(), "a key must be a plain value");
        // The first error stops the walk at every level, and ParseYaml then returns it instead of
        // the partly filled map.
        if (auto error = Add(map, ChildKey(key, member.first.Scalar()), member.second, depth + 1)) {
          return error;
        }
      }
      return {};
    case YAML::NodeType::Scalar:
      AddSetting(map, key, SettingValue::FromText(node.Scalar()));
      return {};
    case YAML::NodeType::Null:
      AddSetting(map, key, SettingValue::Null());
      return {};
    default:
      AddSetting(map, key, SettingValue::Composite());
      return {};
  }
}

}  // namespace

common::Result<SettingMap> ParseYaml(std::string_view text) {
  YAML::Node document;
  try {
    document = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return PositionError(error.mark, error.msg);
  }
  SettingMap map;
  // An empty document is valid and yields no settings, so this test must come before the mapping
  // check, which would reject it.
  if (document.IsNull()) return map;
  if (!document.IsMap()) {
    return common::Error::New("the file does not hold a table of keys at its top level");
  }
  for (const auto& member : document) {
    if (!member.first.IsScalar())
      return PositionError(member.first.Mark(), "a key must be a plain value");
    if (auto error = Add(map, member.first.Scalar(), member.second, 1)) return error;
  }
  return map;
}

}  // namespace rfid_agent::agentconfig::formats
