#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/paths.h"
#include "agentconfig/setting_value.h"
#include "common/error.h"

namespace rfid_agent::agentconfig {

// A command-line flag as the store sees it once the command line is parsed.
struct FlagBinding {
  bool changed = false;        // given on the command line
  SettingValue value;          // what the parser holds (the flag's default when not given)
  SettingValue default_value;  // the flag's own default
};

// The error of a search that found no configuration file; Message() gives the fixed text.
class ConfigFileNotFoundError final : public common::ErrorObject {
 public:
  ConfigFileNotFoundError(std::string name, std::vector<std::string> locations)
      : name_(std::move(name)), locations_(std::move(locations)) {}
  std::string Message() const override;
  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Locations() const { return locations_; }

 private:
  std::string name_;
  std::vector<std::string> locations_;
};

// Layered settings. A key reads, highest precedence first: the flag if it was given on the
// command line; the environment variable PREFIX_KEY (upper case, hyphens kept), or for a key
// with hyphens the same name with underscores, which shells and service managers can set (empty
// counts as unset; consulted only for keys known from a flag, a default or the file); the
// configuration file; the default; the flag's own default. Keys are case-insensitive.
class SettingsStore {
 public:
  explicit SettingsStore(EnvLookup env = ProcessEnvironment());

  void SetEnvPrefix(std::string_view prefix);
  // Looks every known key up in the environment.
  void AutomaticEnv();
  void SetDefault(std::string_view key, SettingValue value);
  void BindFlag(std::string_view key, FlagBinding flag);

  // The file's base name, without extension ("config" until set).
  void SetConfigName(std::string name);
  // Adds a directory to search, made absolute; a directory already listed is not added again.
  void AddConfigPath(std::string_view directory);
  const std::vector<std::string>& ConfigPaths() const { return config_paths_; }
  // Tries each search directory with each supported extension, in order, and replaces the file
  // layer with the first file found.
  common::Error ReadInConfig();
  // The file ReadInConfig read, or empty.
  const std::string& ConfigFileUsed() const { return config_file_; }

  // The winning value, or nullopt when no source holds the key.
  std::optional<SettingValue> Get(std::string_view key) const;
  // The text of a scalar; empty when absent, null or composite.
  std::string GetString(std::string_view key) const;
  // The value as AsBool reads it; false when absent or unreadable.
  bool GetBool(std::string_view key) const;

  bool IsKnown(std::string_view key) const;
  // PREFIX_KEY in upper case, hyphens kept.
  std::string EnvVarName(std::string_view key) const;
  // The variables a key is read from, first one set wins: EnvVarName, then, for a key with
  // hyphens, the same name with underscores (RFID_CONFIG-FILE, RFID_CONFIG_FILE).
  std::vector<std::string> EnvVarNames(std::string_view key) const;
  const EnvLookup& Environment() const { return env_; }

  static constexpr char kKeyDelimiter = '.';

 private:
  std::optional<std::string> EnvValue(const std::string& key) const;

  EnvLookup env_;
  std::string env_prefix_;
  bool automatic_env_ = false;
  std::map<std::string, FlagBinding> flags_;
  std::map<std::string, SettingValue> defaults_;
  SettingMap file_;
  std::string config_name_ = "config";
  std::vector<std::string> config_paths_;
  std::string config_file_;
};

}  // namespace rfid_agent::agentconfig
