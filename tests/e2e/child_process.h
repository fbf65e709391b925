#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rfid_agent::testing {

// A program run by a test: its standard output and error are captured together. The
// destructor kills and reaps it if it is still running, so no test leaves a stray process.
class ChildProcess {
 public:
  // Where the program's standard output goes: captured with its standard error, or into a pipe
  // whose reading end is already closed (standard error alone is captured then).
  enum class Stdout { Captured, ClosedPipe };

  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               Stdout stdoutTo = Stdout::Captured);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running() const { return pid_ > 0 && !status_; }
  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;
  // Reads output until text appears; false when the time runs out or the program ends first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the program to end; its exit status, or nothing when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  const std::string& Output() const { return output_; }
  // Reads the output that arrives within the timeout, so that a program watched alongside
  // others never blocks on a full pipe; false at end of output.
  bool ReadAvailable(std::chrono::milliseconds timeout);

 private:
  // Reads what is available within the timeout; false at end of output.
  bool readSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace rfid_agent::testing
