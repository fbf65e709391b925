#include <string>

#include "agentconfig/format_parsers.h"

// Java-style properties: "key=value", "key: value" or "key value"; '#' and '!' start comment
// lines; a trailing backslash continues the line; \t \n \r \f \uXXXX and \<char> escapes.
// Values are taken literally otherwise (no ${...} expansion).
namespace rfid_agent::agentconfig::formats {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\f';
}

// Splits the text into logical lines: continuation lines joined, their leading blanks dropped.
// Each logical line remembers the physical line it started on.
struct LogicalLine {
  std::size_t number;
  std::string text;
};

std::vector<LogicalLine> LogicalLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  std::size_t number = 0;
  bool continuing = false;
  for (std::string_view line : SplitLines(text)) {
    ++number;
    if (continuing) {
      while (!line.empty() && IsBlank(line.front()))
        line.remove_prefix(1);
    } else {
      std::size_t skip = 0;
      while (skip < line.size() && IsBlank(line[skip]))
        ++skip;
      if (skip == line.size() || line[skip] == '#' || line[skip] == '!') continue;
      lines.push_back({number, {}});
    }
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\')
      ++backslashes;
    continuing = backslashes % 2 == 1;
    if (continuing) line.remove_suffix(1);
    lines.back().text.append(line);
  }
  return lines;
}

// Reads one escape sequence after a backslash at text[pos]; advances pos.
common::Error ReadEscape(std::string_view text, std::size_t& pos, std::string& out,
                         std::size_t line) {
  if (pos >= text.size()) return {};
  const char c = text[pos++];
  switch (c) {
    case 't':
      out += '\t';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'u': {
      if (pos + 4 > text.size()) return LineError(line, "invalid unicode escape");
      char32_t rune = 0;
      for (int i = 0; i < 4; ++i) {
        const int digit = HexDigit(text[pos + static_cast<std::size_t>(i)]);
        if (digit < 0) return LineError(line, "invalid unicode escape");
        rune = rune * 16 + static_cast<char32_t>(digit);
      }
      pos += 4;
      AppendUtf8(out, rune);
      return {};
    }
    default:
      out += c;
      return {};
  }
}

}  // namespace

common::Result<SettingMap> ParseProperties(std::string_view text) {
  SettingMap map;
  for (const auto& line : LogicalLines(text)) {
    const std::string_view content = line.text;
    std::size_t pos = 0;
    while (pos < content.size() && IsBlank(content[pos]))
      ++pos;
    std::string key;
    while (pos < content.size()) {
      const char c = content[pos];
      if (c == '=' || c == ':' || IsBlank(c)) break;
      ++pos;
      if (c == '\\') {
        if (auto error = ReadEscape(content, pos, key, line.number)) return error;
      } else {
        key += c;
      }
    }
    while (pos < content.size() && IsBlank(content[pos]))
      ++pos;
    if (pos < content.size() && (content[pos] == '=' || content[pos] == ':')) ++pos;
    while (pos < content.size() && IsBlank(content[pos]))
      ++pos;
    std::string value;
    while (pos < content.size()) {
      const char c = content[pos++];
      if (c == '\\') {
        if (auto error = ReadEscape(content, pos, value, line.number)) return error;
      } else {
        value += c;
      }
    }
    if (!key.empty()) AddSetting(map, key, SettingValue::FromText(std::move(value)));
  }
  return map;
}

}  // namespace rfid_agent::agentconfig::formats
