#include <string>

#include "agentconfig/format_parsers.h"

// dotenv files: "KEY=value" (or "export KEY=value", or "KEY: value") per line, '#' comments.
// Values may be single-quoted (literal) or double-quoted (\n \r \t \" \\ escapes), and a quoted
// value may span lines. An unquoted value ends at a '#' that follows a blank. Values are taken
// literally: "$NAME" is not expanded, so a token holding '$' stays intact.
namespace rfid_agent::agentconfig::formats {
namespace {

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The end of an unquoted value: a '#' at its start or after a blank begins a comment.
std::string_view UnquotedValue(std::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '#' && (i == 0 || rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
      return TrimBlanks(rest.substr(0, i));
    }
  }
  return TrimBlanks(rest);
}

}  // namespace

common::Result<SettingMap> ParseDotenv(std::string_view text) {
  SettingMap map;
  const auto lines = SplitLines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::size_t number = index + 1;
    std::string_view line = TrimBlanks(lines[index]);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ") || line.starts_with("export\t")) {
      line = TrimBlanks(line.substr(7));
    }
    std::size_t pos = 0;
    while (pos < line.size() && IsKeyChar(line[pos]))
      ++pos;
    const std::string_view key = line.substr(0, pos);
    if (key.empty()) return LineError(number, "expected KEY=VALUE");
    std::string_view rest = line.substr(pos);
    const std::string_view after_key = TrimBlanks(rest);
    if (after_key.starts_with("=")) {
      rest = after_key.substr(1);
    } else if (rest.starts_with(":") && (rest.size() == 1 || rest[1] == ' ' || rest[1] == '\t')) {
      rest = rest.substr(1);
    } else {
      return LineError(number, "expected KEY=VALUE");
    }
    rest = TrimBlanks(rest);
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
      AddSetting(map, key, SettingValue::FromText(std::string(UnquotedValue(rest))));
      continue;
    }
    const char quote = rest.front();
    rest.remove_prefix(1);
    std::string value;
    bool closed = false;
    std::string_view after;
    const std::size_t first_line = number;
    while (true) {
      std::size_t i = 0;
      for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == quote) break;
        if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
          const char escaped = rest[++i];
          if (const std::optional<char> plain = CommonEscape(escaped)) {
            value += *plain;
          } else {
            value += '\\';
            value += escaped;
          }
          continue;
        }
        value += c;
      }
      if (i < rest.size()) {
        closed = true;
        after = TrimBlanks(rest.substr(i + 1));
        break;
      }
      if (index + 1 >= lines.size()) break;
      value += '\n';
      rest = lines[++index];
    }
    if (!closed) return LineError(first_line, "a quoted value is not closed");
    if (!after.empty() && after.front() != '#') {
      return LineError(index + 1, "unexpected text after a quoted value");
    }
    AddSetting(map, key, SettingValue::FromText(std::move(value)));
  }
  return map;
}

}  // namespace rfid_agent::agentconfig::formats
