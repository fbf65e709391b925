/*
 * Gives tests a private directory, a temporary change of working directory and a made-up
 * environment. The first two undo their effect in the destructor.
 */
#include "agentconfig/test_support.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace rfid_agent::agentconfig::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "agentconfig-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  const auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file.string();
}

WorkingDirectory::WorkingDirectory(const std::filesystem::path& path)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(path);
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

EnvLookup FakeEnvironment(std::map<std::string, std::string> variables) {
  // The returned function owns the map, so it may outlive this call.
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace rfid_agent::agentconfig::testing
