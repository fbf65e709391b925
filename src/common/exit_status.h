#pragma once

// The process's exit statuses, as operators and service managers see them.
namespace rfid_agent::common {

// Stopped on request (a stop signal), or --version.
inline constexpr int kExitStopped = 0;
// A fatal start-up error: the configuration cannot be loaded or is incomplete or malformed.
inline constexpr int kExitConfigError = 1;
// The command line cannot be parsed, or the usage text was asked for.
inline constexpr int kExitUsage = 2;
// The agent ran and ended on an error: the gateway refused it, reconnecting gave up, the agent
// could not be initialised, or an unexpected failure was caught.
inline constexpr int kExitAgentError = 3;

}  // namespace rfid_agent::common
