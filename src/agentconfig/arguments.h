#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "agentconfig/settings_store.h"

namespace CLI {
class App;
}

namespace rfid_agent::agentconfig {

// Registers the agent's six flags on the command-line parser: --config-file, --id, --token,
// --gateway (text) and --debug, --version (boolean; "--debug" or "--debug=false"). Long options
// only; a repeated flag keeps its last value.
void BaseArguments(CLI::App& app);

// Parses the command line (argv[0] is the program). When the program must end here (help
// asked for, unknown flag, stray argument, missing or malformed value) the problem and the
// usage text are written to err and the exit status (2) is returned. Messages name a wrong
// flag but never repeat a value, so a mistyped --token cannot print the token. problemPrefix
// starts the problem's line (not the usage text, nor the help asked for): the journal's error
// priority "<3>" under systemd, so that a bad command line shows at `journalctl -p warning`.
std::optional<int> ParseArguments(CLI::App& app, int argc, const char* const* argv,
                                  std::ostream& err, std::string_view problemPrefix = {});

// Binds every flag of the parser to the store under its own name; a flag given on the command
// line then wins over every other source.
void BindFlags(const CLI::App& app, SettingsStore& store);

}  // namespace rfid_agent::agentconfig
