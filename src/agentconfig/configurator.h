#pragma once

#include <string_view>

#include "agentconfig/paths.h"
#include "agentconfig/settings_store.h"
#include "common/config.h"
#include "common/error.h"
#include "common/result.h"

namespace rfid_agent::agentconfig {

// Merges the command line, the environment, one configuration file and the defaults into the
// agent's configuration record.
class configurator {
 public:
  explicit configurator(EnvLookup env);

  // The settings store, for the program's defaults, environment prefix and flag bindings.
  SettingsStore& Settings() { return loader_; }
  const SettingsStore& Settings() const { return loader_; }

  // Reads one configuration file into the store. The file is searched for by the path's base
  // name in the path's directory, with every supported extension in order; the path's own
  // extension is not used. A file naming another agent type than the default is refused.
  common::Error LoadConfigFile(std::string_view path);

  // The merged record. A malformed value (a table or list for a text, a debug or log-level that
  // is not one of its texts) is reported first; then id, token, type and gateway are checked in
  // that order.
  common::Result<common::Config> AgentConfig() const;

 private:
  SettingsStore loader_;
};

// A configurator reading the process environment, with "config" as the file's base name.
configurator NewConfigurator();
// The same with another environment (tests).
configurator NewConfigurator(EnvLookup env);

}  // namespace rfid_agent::agentconfig
