/*
 * Splits, cleans and expands slash-separated paths. AbsolutePath replaces a leading variable
 * through the lookup it is given, puts the working directory before a relative result, and leaves
 * the tidying to CleanPath. CleanPath works on the text alone and does not consult the file
 * system.
 */
#include "agentconfig/paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace rfid_agent::agentconfig {

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// The slash stays with the directory, so joining both parts restores the path: "/etc/a.ini" gives
// "/etc/" and "a.ini".
std::pair<std::string, std::string> SplitPath(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

// The result includes the dot. The scan stops at a slash, so "conf.d/agent" has no extension,
// while ".env" is all extension.
std::string Extension(std::string_view name) {
  for (auto i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it, unless that is itself a kept "..". Thus "a/../../b"
      // becomes "../b", whereas "/../b" becomes "/b", as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string AbsolutePath(std::string_view path, const EnvLookup& env) {
  std::string expanded(path);
  if (expanded == "$HOME" || expanded.starts_with("$HOME/")) {
    expanded = env("HOME").value_or("") + expanded.substr(5);
  }
  // Only a variable at the very start is expanded: "$DATA/x" splits into the name "DATA" and the
  // rest "/x". An unset variable counts as empty text.
  if (expanded.starts_with("$")) {
    const auto slash = expanded.find('/');
    const std::string name =
        expanded.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : expanded.substr(slash);
    expanded = env(name).value_or("") + rest;
  }
  if (expanded.starts_with("/")) return CleanPath(expanded);
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  // An empty result tells the caller that the working directory could not be determined.
  if (error) return {};
  return CleanPath(cwd.string() + "/" + expanded);
}

}  // namespace rfid_agent::agentconfig
