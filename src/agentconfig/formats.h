#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/setting_value.h"
#include "common/result.h"

namespace rfid_agent::agentconfig {

// The configuration file extensions, in the order a search tries them.
const std::vector<std::string>& SupportedExtensions();

// Parses the text of a configuration file in the format its extension (without the dot) names.
// A file is a table of keys; keys come back lower case. An error carries the parser's message,
// which never repeats more than two characters of the file's text, so no secret can leak
// through it.
common::Result<SettingMap> ParseConfig(std::string_view extension, std::string_view text);

}  // namespace rfid_agent::agentconfig
