#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rfid_agent::agentconfig {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnvironment();

// Splits after the last '/': ("/etc/agent/", "agent.conf"), ("", "agent.yaml").
std::pair<std::string, std::string> SplitPath(std::string_view path);

// The text from the last '.' of the name on (".conf"), or empty when the name has no '.'.
std::string Extension(std::string_view name);

// Lexically cleaned path: no "." elements, ".." folded, no repeated or trailing '/'.
std::string CleanPath(std::string_view path);

// A search directory made absolute: a leading "$HOME" or "$NAME" element is replaced by that
// variable's value, then a relative result is taken from the working directory. Empty when the
// working directory cannot be read.
std::string AbsolutePath(std::string_view path, const EnvLookup& env);

}  // namespace rfid_agent::agentconfig
