#include "rpc/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "common/error.h"
#include "common/log.h"

namespace rfid_agent::rpc {

namespace {

bool NotifySocketSet() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

std::optional<std::chrono::microseconds> WatchdogFromEnvironment() {
  std::uint64_t usec = 0;
  // Also false when WATCHDOG_PID names another process: the watchdog is then not ours to feed.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

// One notification line per assignment: a line feed inside a status would start another.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::chrono::nanoseconds stuckAfter,
                                 const common::ProgressMonitor& monitor)
    : enabled_(NotifySocketSet()),
      watchdogInterval_(enabled_ ? WatchdogFromEnvironment() : std::nullopt),
      stuckAfter_(stuckAfter),
      monitor_(monitor) {
  if (watchdogInterval_) {
    watchdog_ = std::jthread([this, interval = *watchdogInterval_](std::stop_token stop) {
      feedWatchdog(std::move(stop), interval);
    });
  }
}

ServiceNotifier::~ServiceNotifier() = default;

void ServiceNotifier::Ready(std::string_view status) {
  if (!enabled_) return;
  const common::MutexLock lock(mutex_);
  lastStatus_ = OneLine(status);
  notify("READY=1\nSTATUS=" + lastStatus_);
}

void ServiceNotifier::Status(std::string_view status) {
  if (!enabled_) return;
  const common::MutexLock lock(mutex_);
  std::string line = OneLine(status);
  if (stopping_ || line == lastStatus_) return;
  lastStatus_ = std::move(line);
  notify("STATUS=" + lastStatus_);
}

void ServiceNotifier::Stopping() {
  if (!enabled_) return;
  const common::MutexLock lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  notify("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotifier::notify(const std::string& message) {
  const int result = sd_notify(0, message.c_str());
  // A socket that cannot be reached fails every time; one line says so.
  if (result < 0 && !failureLogged_.exchange(true)) {
    common::log::Warn(
        "Service manager notification failed",
        {common::log::Err(common::Error::New(std::system_category().message(-result)))});
  }
}

void ServiceNotifier::feedWatchdog(std::stop_token stop, std::chrono::microseconds interval) {
  // Half the interval, as the service manager recommends, leaves room for one late wake-up.
  const std::chrono::microseconds period = interval / 2;
  common::Mutex mutex;
  std::condition_variable_any wake;
  common::MutexLock lock(mutex);
  bool stuckLogged = false;
  // Wakes early only when asked to stop.
  while (!lock.WaitFor(wake, stop, period, [&stop] { return stop.stop_requested(); })) {
    const std::optional<common::ProgressMonitor::Stuck> stuck = monitor_.FindStuck(stuckAfter_);
    if (stuck) {
      // Said once per wedge: the service manager's restart follows unless the thread gets on.
      if (!stuckLogged) {
        common::log::Error("Agent thread stuck, watchdog not fed",
                           {common::log::String("thread", stuck->name),
                            common::log::Duration("busy", stuck->busyFor)});
        stuckLogged = true;
      }
      continue;
    }
    if (stuckLogged) {
      common::log::Info("Agent threads progressing again, watchdog fed");
      stuckLogged = false;
    }
    notify("WATCHDOG=1");
  }
}

}  // namespace rfid_agent::rpc
