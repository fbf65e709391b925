/*
 * Picks the parser for a configuration file by its extension, and supplies the helpers that the
 * parsers share. ParseConfig drops a byte order mark, dispatches, and turns stray exceptions into
 * a fixed error. The parsers in turn store their results through AddSetting, which fixes the
 * lower-case form of keys, and build nested keys with ChildKey.
 */
#include "agentconfig/formats.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>

#include "agentconfig/format_parsers.h"
#include "agentconfig/go_text.h"

namespace rfid_agent::agentconfig {

const std::vector<std::string>& SupportedExtensions() {
  static const std::vector<std::string> extensions = {
      "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};
  return extensions;
}

// The extension is matched exactly: "json" is known, while "JSON" and ".json" end in the
// unsupported error. A new format needs a branch here as well as an entry in SupportedExtensions.
common::Result<SettingMap> ParseConfig(std::string_view extension, std::string_view text) {
  // The UTF-8 byte order mark is not a blank to TrimBlanks, so an INI file would otherwise carry
  // it in its first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    if (extension == "json") return formats::ParseJson(text);
    if (extension == "toml") return formats::ParseToml(text);
    if (extension == "yaml" || extension == "yml") return formats::ParseYaml(text);
    if (extension == "properties" || extension == "props" || extension == "prop") {
      return formats::ParseProperties(text);
    }
    if (extension == "hcl") return formats::ParseHcl(text);
    if (extension == "dotenv" || extension == "env") return formats::ParseDotenv(text);
    if (extension == "ini") return formats::ParseIni(text);
  } catch (const std::exception&) {
    // The parsers report their own errors; anything else (memory, a library fault) must still
    // end as an error rather than a crash, and its text is not trusted to be free of values.
    return common::Error::New("the file could not be parsed");
  }
  return common::Error::New(fmt::format("unsupported configuration type {}", GoQuote(extension)));
}

namespace formats {

void AddSetting(SettingMap& map, std::string_view key, SettingValue value) {
  map.insert_or_assign(ToLower(key), std::move(value));
}

// A dot inside a name is not escaped: a member "b" of table "a" and a top-level key "a.b" share
// one entry, and the later one stored wins.
std::string ChildKey(std::string_view parent, std::string_view child) {
  return ToLower(parent) + "." + ToLower(child);
}

std::string FloatText(double value) {
  // Fixed notation can need over 300 characters for very large or very small doubles, and 512
  // holds them all. For example, 1e21 becomes "1000000000000000000000" and 2.0 becomes "2".
  char buffer[512];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return fmt::format("{}", value);
  // to_chars writes no terminating zero, so the end pointer gives the length.
  return std::string(buffer, result.ptr);
}

// For example, "bad key 'port' at 'ab'" becomes "bad key '...' at 'ab'". The quote marks
// themselves stay.
std::string RedactQuoted(std::string_view message) {
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const char c = message[pos];
    if (c != '\'' && c != '"') {
      out += c;
      ++pos;
      continue;
    }
    // Only the same quote character closes a stretch, so a double quote inside single quotes
    // belongs to the inner text. An unclosed quote runs to the end of the message.
    const auto close = message.find(c, pos + 1);
    const auto end = close == std::string_view::npos ? message.size() : close;
    const auto inner = message.substr(pos + 1, end - pos - 1);
    out += c;
    out += inner.size() > 2 ? std::string_view("...") : inner;
    if (close != std::string_view::npos) out += c;
    pos = close == std::string_view::npos ? message.size() : close + 1;
  }
  return out;
}

// Empty lines are kept, so an index plus one is the line number. A final line end adds no extra
// line: "a\r\n\nb\n" gives "a", "" and "b". The views point into the text, which must outlive
// them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size() && text[pos] == '\r') {
      ++pos;
      // Taking the "\n" along with its "\r" keeps a Windows line end from counting as two lines.
      if (pos < text.size() && text[pos] == '\n') ++pos;
    } else if (pos < text.size()) {
      ++pos;
    }
  }
  return lines;
}

std::optional<char> CommonEscape(char letter) {
  switch (letter) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return std::nullopt;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte tells the length and each later byte carries six bits. U+00E9 takes the two-byte
// branch: 0xC0 | 3 gives C3, and 0x80 | 0x29 gives A9.
void AppendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// Returns a view into the same text, empty if it holds only blanks. Line ends are not stripped;
// SplitLines has removed them from the lines it returns.
std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

common::Error LineError(std::size_t line, std::string_view what) {
  return common::Error::New(fmt::format("line {}: {}", line, what));
}

}  // namespace formats
}  // namespace rfid_agent::agentconfig
