#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/setting_value.h"
#include "common/result.h"

// One parser per file format, and what they share. Used by formats.cpp only.
namespace rfid_agent::agentconfig::formats {

common::Result<SettingMap> ParseJson(std::string_view text);
common::Result<SettingMap> ParseToml(std::string_view text);
common::Result<SettingMap> ParseYaml(std::string_view text);
common::Result<SettingMap> ParseProperties(std::string_view text);
common::Result<SettingMap> ParseDotenv(std::string_view text);
common::Result<SettingMap> ParseIni(std::string_view text);
common::Result<SettingMap> ParseHcl(std::string_view text);

// Tables nested deeper than this are kept as one Composite entry without their members.
inline constexpr int kMaxFlattenDepth = 16;

// Stores a value under the lower-cased key; a later entry replaces an earlier one.
void AddSetting(SettingMap& map, std::string_view key, SettingValue value);

// The key of a member of a nested table.
std::string ChildKey(std::string_view parent, std::string_view child);

// Shortest decimal text that reads back as the same number, without an exponent.
std::string FloatText(double value);

// Replaces every quoted stretch of a third-party parser's message that is longer than two
// characters with '...', so a message cannot carry a value from the file.
std::string RedactQuoted(std::string_view message);

// The physical lines of a text; "\n", "\r\n" and "\r" all end a line.
std::vector<std::string_view> SplitLines(std::string_view text);

std::string_view TrimBlanks(std::string_view text);

// The character a backslash escape shared by the quoted texts of dotenv and HCL stands for
// (\n \r \t \" \\), or nothing for any other letter.
std::optional<char> CommonEscape(char letter);

// The value of a hexadecimal digit, or -1.
int HexDigit(char c);

// Appends the UTF-8 encoding of a code point (escapes such as \uXXXX in the text formats).
void AppendUtf8(std::string& out, char32_t rune);

// "line N: what" for the hand-written parsers, which never quote the file.
common::Error LineError(std::size_t line, std::string_view what);

}  // namespace rfid_agent::agentconfig::formats
