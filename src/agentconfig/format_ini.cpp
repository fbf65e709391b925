#include <string>

#include "agentconfig/format_parsers.h"
#include "agentconfig/go_text.h"

// INI files: "key = value" or "key: value" lines, ';' and '#' comment lines, "[section]"
// headers. Keys before the first header or in [DEFAULT] are top-level keys; a key in any other
// section is known as "section.key". A value may be quoted with " or '; an unquoted value ends
// at a ';' or '#' that follows a blank.
namespace rfid_agent::agentconfig::formats {
namespace {

std::string_view UnquotedValue(std::string_view rest) {
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if ((rest[i] == '#' || rest[i] == ';') && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
      return TrimBlanks(rest.substr(0, i));
    }
  }
  return TrimBlanks(rest);
}

}  // namespace

common::Result<SettingMap> ParseIni(std::string_view text) {
  SettingMap map;
  std::string section;
  const auto lines = SplitLines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::size_t number = index + 1;
    const std::string_view line = TrimBlanks(lines[index]);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos)
        return LineError(number, "a section header is not closed");
      section = ToLower(TrimBlanks(line.substr(1, close - 1)));
      if (section == "default") section.clear();
      continue;
    }
    const auto separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) return LineError(number, "expected key = value");
    const std::string_view key = TrimBlanks(line.substr(0, separator));
    if (key.empty()) return LineError(number, "a key is empty");
    const std::string_view rest = TrimBlanks(line.substr(separator + 1));
    std::string value;
    if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') &&
        rest.find(rest.front(), 1) != std::string_view::npos) {
      value = std::string(rest.substr(1, rest.find(rest.front(), 1) - 1));
    } else {
      value = std::string(UnquotedValue(rest));
    }
    AddSetting(map, section.empty() ? std::string(key) : ChildKey(section, key),
               SettingValue::FromText(std::move(value)));
  }
  return map;
}

}  // namespace rfid_agent::agentconfig::formats
