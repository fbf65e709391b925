#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace rfid_agent::rpc {

// Keeps the service manager (systemd, Type=notify) told how the agent is doing: ready, what the
// gateway link is doing, stopping, and, when the unit has a watchdog, that the process is still
// alive. Everything is a no-op when the process was not started with NOTIFY_SOCKET set.
//
// The runner owns one for its whole run. All operations may be called from any thread.
class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and the watchdog settings (WATCHDOG_USEC, WATCHDOG_PID) once. With the
  // watchdog on, a thread of this object sends WATCHDOG=1 every half interval until the
  // notifier is destroyed.
  ServiceNotifier();
  // Stops and joins the watchdog thread.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool Enabled() const { return enabled_; }
  // The service manager's watchdog interval, when it asked for one.
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdogInterval_; }

  // READY=1, with a first status line.
  void Ready(std::string_view status);
  // STATUS=<status>; a status equal to the last one is not sent again, and none is sent once
  // stopping.
  void Status(std::string_view status);
  // STOPPING=1; only the first call sends it.
  void Stopping();

 private:
  void notify(const std::string& message);
  void feedWatchdog(std::stop_token stop, std::chrono::microseconds interval);

  const bool enabled_;
  const std::optional<std::chrono::microseconds> watchdogInterval_;
  std::atomic<bool> failureLogged_{false};

  std::mutex mutex_;        // orders status messages against STOPPING=1
  std::string lastStatus_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_

  std::jthread watchdog_;  // last: stopped and joined before the rest is destroyed
};

}  // namespace rfid_agent::rpc
