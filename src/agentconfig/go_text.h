#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text conventions the agent's messages and settings share with the platform's other agents.
namespace rfid_agent::agentconfig {

// Double-quoted text with backslash escapes for quotes, backslashes and unprintable characters
// (the platform's %q form).
std::string GoQuote(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; nothing else.
std::optional<bool> ParseBool(std::string_view text);

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

}  // namespace rfid_agent::agentconfig
