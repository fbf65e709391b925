#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rfid_agent::bench {

// The real agent program, run as a child: `rfid-agent --id <id> --gateway 127.0.0.1:<port>`,
// the token handed over in RFID_TOKEN only (never on the command line, never printed), and
// standard output and error written to a log file. The destructor kills and reaps a child that
// is still running, so no run leaves a stray agent behind.
class AgentProcess {
 public:
  // Starts the program, on the given CPUs only when there are any; nothing, and a reason in
  // error, when it cannot.
  static std::unique_ptr<AgentProcess> Start(const std::string& binary, const std::string& id,
                                             int gateway_port, const std::string& log_path,
                                             const std::vector<int>& cpus, std::string& error);
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();

  pid_t Pid() const { return pid_; }
  // False once the program has ended; its end is then in Ended().
  bool Running();
  // How it ended: "exit 0", "exit 1", "signal 9", ...; nothing while running.
  const std::optional<std::string>& Ended() const { return ended_; }
  bool ExitedCleanly() const { return clean_; }

  // SIGTERM, then waits up to the timeout for the end; on time-out SIGKILL. How it ended.
  std::string Terminate(std::chrono::milliseconds timeout);

 private:
  explicit AgentProcess(pid_t pid) : pid_(pid) {}
  bool reap(int options);

  pid_t pid_ = -1;
  std::optional<std::string> ended_;
  bool clean_ = false;
};

}  // namespace rfid_agent::bench
