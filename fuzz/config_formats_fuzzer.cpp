// The configuration file parsers, through ParseConfig.
//
// Input: the first byte names the format ('j' JSON, 't' TOML, 'y' YAML, 'p' properties, 'h' HCL,
// 'd' dotenv, 'i' INI; any other byte picks one by its value), the next two bytes (little-endian)
// say where in the file a made-up token is written, and the rest is the file's text. Besides not
// crashing, a parser must give a message that repeats no part of the token, keys in lower case,
// values of the kind they claim, and the same answer for the file written with a byte order mark.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agentconfig/formats.h"
#include "fuzz_check.h"

namespace {

using rfid_agent::agentconfig::ParseConfig;
using rfid_agent::agentconfig::SettingMap;
using rfid_agent::agentconfig::SettingValue;
using rfid_agent::common::Result;

constexpr std::array<std::pair<char, std::string_view>, 7> kFormats{{
    {'j', "json"},
    {'t', "toml"},
    {'y', "yaml"},
    {'p', "properties"},
    {'h', "hcl"},
    {'d', "dotenv"},
    {'i', "ini"},
}};

std::string_view ExtensionFor(std::uint8_t selector) {
  for (const auto& [letter, extension] : kFormats) {
    if (selector == static_cast<std::uint8_t>(letter)) return extension;
  }
  return kFormats[selector % kFormats.size()].second;
}

// A token as a file might hold one. No part of it longer than a quoted excerpt's two characters
// may appear in a message; its letters and digits mix so that no message word matches by chance.
constexpr std::string_view kToken = "Zq7Xw9Kp2Vb4Hy6T";
constexpr std::size_t kLeakWindow = 3;

void CheckMessage(const std::string& message) {
  FUZZ_CHECK(!message.empty());
  // Quoted excerpts are at most two characters long, or cut to "...".
  for (std::size_t pos = message.find_first_of("'\""); pos != std::string::npos;) {
    const std::size_t close = message.find(message[pos], pos + 1);
    const std::string_view inner = std::string_view(message).substr(
        pos + 1, close == std::string::npos ? std::string::npos : close - pos - 1);
    FUZZ_CHECK(inner.size() <= 2 || inner == "...");
    if (close == std::string::npos) break;
    pos = message.find_first_of("'\"", close + 1);
  }
  for (std::size_t i = 0; i + kLeakWindow <= kToken.size(); ++i) {
    FUZZ_CHECK(message.find(kToken.substr(i, kLeakWindow)) == std::string::npos);
  }
}

bool IsIntegerText(std::string_view text) {
  if (text.starts_with("-")) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void CheckSettings(const SettingMap& map) {
  for (const auto& [key, value] : map) {
    FUZZ_CHECK(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
    switch (value.kind) {
      case SettingValue::Kind::Null:
      case SettingValue::Kind::Composite:
        FUZZ_CHECK(value.text.empty());
        break;
      case SettingValue::Kind::Bool:
        FUZZ_CHECK(value.text == "true" || value.text == "false");
        break;
      case SettingValue::Kind::Integer:
        FUZZ_CHECK(IsIntegerText(value.text));
        break;
      case SettingValue::Kind::Float:
        FUZZ_CHECK(!value.text.empty());
        break;
      case SettingValue::Kind::Text:
        break;
    }
    // Only a table or a list has no text for a text setting.
    FUZZ_CHECK(AsText(value).has_value() == (value.kind != SettingValue::Kind::Composite));
    const auto flag = AsBool(value);
    if (value.kind == SettingValue::Kind::Bool) FUZZ_CHECK(flag == (value.text == "true"));
  }
}

bool SameOutcome(const Result<SettingMap>& a, const Result<SettingMap>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error().Message() == b.error().Message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view extension = ExtensionFor(data[0]);
  std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  text.insert(std::min<std::size_t>(data[1] | data[2] << 8, text.size()), kToken);
  const Result<SettingMap> parsed = ParseConfig(extension, text);
  if (parsed.ok()) {
    CheckSettings(*parsed);
  } else {
    CheckMessage(parsed.error().Message());
  }
  // A leading byte order mark is not part of the text.
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (!text.starts_with(kByteOrderMark)) {
    FUZZ_CHECK(SameOutcome(ParseConfig(extension, std::string(kByteOrderMark) + text), parsed));
  }
  return 0;
}
