#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rfid_agent::rpc::testing {

// Sets an environment variable (or removes it, for nullopt) for its lifetime and then puts the
// earlier value back. Changing the environment races with any thread reading it: create these
// before the test starts threads and destroy them after those threads have ended.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Stands in for the service manager's notification socket: a datagram socket bound in a fresh
// temporary directory and named in NOTIFY_SOCKET. WATCHDOG_USEC is set to the given interval
// (or removed) and WATCHDOG_PID removed. Everything is put back on destruction; see ScopedEnv
// about threads.
class NotifySocket {
 public:
  explicit NotifySocket(std::optional<std::chrono::microseconds> watchdog = std::nullopt);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next datagram, or nullopt when none arrives within the timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Receives until a datagram equal to message arrives; false when none does in time.
  bool WaitFor(std::string_view message, std::chrono::milliseconds timeout);
  // Receives until none arrives for `quiet`; false when that does not happen within timeout.
  bool WaitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);
  // Receives until `count` datagrams equal to message have arrived; false when they do not in
  // time.
  bool WaitForCount(std::string_view message, std::size_t count, std::chrono::milliseconds timeout);
  // The datagrams already queued, without waiting.
  std::vector<std::string> Drain();

 private:
  std::string directory_;
  std::string path_;
  int fd_ = -1;
  std::optional<ScopedEnv> notifySocket_;
  std::optional<ScopedEnv> watchdogUsec_;
  std::optional<ScopedEnv> watchdogPid_;
};

}  // namespace rfid_agent::rpc::testing
