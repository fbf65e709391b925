#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace rfid_agent::agentconfig::testing {

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::vector<std::string> args;
  // Added to the environment, which otherwise is this process's without any RFID_ variable.
  std::map<std::string, std::string> env;
  std::string working_directory;
  // Once standard output holds this text, the program gets a grace period to end by itself
  // and is then sent SIGTERM (a program that keeps running until a stop signal).
  std::string stop_after;
};

// Runs a program to its end. A program still running after the hang guard is killed, and the
// run reports status -1.
ProgramRun RunProgram(const std::string& path, const ProgramOptions& options);

}  // namespace rfid_agent::agentconfig::testing
