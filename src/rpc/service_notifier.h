#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/mutex.h"
#include "common/progress_monitor.h"

namespace rfid_agent::rpc {

// How long one unit of work of a watched thread may last before the agent counts as wedged.
// The longest legitimate ones are the gateway dial, limited to 30 s, and a command handler that
// chains reader exchanges of at most 3 s each (connecting a reader and applying its settings
// takes a handful, a failed stop adds a 3 s probe). Twice the dial keeps a slow, loaded machine
// clear of it, and a real wedge is still ended within a minute and a half (this plus the
// unit's 30 s watchdog interval).
inline constexpr std::chrono::seconds kStuckAfter{60};

// Keeps the service manager (systemd, Type=notify) told how the agent is doing: ready, what the
// gateway link is doing, stopping, and, when the unit has a watchdog, that the agent is getting
// on with its work. Everything is a no-op when the process was not started with NOTIFY_SOCKET
// set.
//
// The watchdog is fed only while no thread registered with the progress monitor (the runner,
// the command stream, the outbox, the timer service) has been busy with one unit of work for
// longer than stuckAfter; waiting for work is not being stuck. A wedged thread thus stops the
// feeding, and the service manager restarts the agent once its interval has passed.
//
// The runner owns one for its whole run. All operations may be called from any thread.
class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and the watchdog settings (WATCHDOG_USEC, WATCHDOG_PID) once. With the
  // watchdog on, a thread of this object checks the monitor every half interval, and sends
  // WATCHDOG=1 when nothing is stuck, until the notifier is destroyed.
  explicit ServiceNotifier(
      std::chrono::nanoseconds stuckAfter = kStuckAfter,
      const common::ProgressMonitor& monitor = common::ProgressMonitor::Global());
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
  const std::chrono::nanoseconds stuckAfter_;
  const common::ProgressMonitor& monitor_;
  std::atomic<bool> failureLogged_{false};

  common::Mutex mutex_;  // orders status messages against STOPPING=1
  std::string lastStatus_ ABSL_GUARDED_BY(mutex_);
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;

  std::jthread watchdog_;  // last: stopped and joined before the rest is destroyed
};

}  // namespace rfid_agent::rpc
