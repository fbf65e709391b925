#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "e2e/clock.h"

namespace rfid_agent::bench {

// One look at a process through /proc.
struct ProcessSample {
  TimePoint when;
  double cpu_seconds = 0;  // utime + stime so far
  std::uint64_t rss_bytes = 0;
  int threads = 0;
};

// Nothing when the process is gone or /proc cannot be read.
std::optional<ProcessSample> ProbeProcess(pid_t pid);

// The CPU seconds of each thread of a process so far, by thread id, with its name.
struct ThreadTimes {
  TimePoint when;
  std::map<pid_t, std::pair<std::string, double>> threads;
};
ThreadTimes ProbeThreads(pid_t pid);

// The thread that used the most CPU between two probes: its name with its id, and its share of one
// core over the time between them. A thread that began after the first counts from zero.
struct BusiestThread {
  std::string name;
  double core_share = 0;
};
BusiestThread Busiest(const ThreadTimes& before, const ThreadTimes& after);

// This process's own CPU seconds (user + system), every thread counted.
double SelfCpuSeconds();

// Samples a process every period on a thread of its own, from construction until Stop.
class ProcessSampler {
 public:
  ProcessSampler(pid_t pid, std::chrono::milliseconds period);
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;
  ~ProcessSampler() = default;  // the jthread is stopped and joined

  void Stop();
  std::vector<ProcessSample> Samples() const;

 private:
  void run(const std::stop_token& stop);

  const pid_t pid_;
  const std::chrono::milliseconds period_;
  mutable common::Mutex mutex_;
  std::vector<ProcessSample> samples_ ABSL_GUARDED_BY(mutex_);
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace rfid_agent::bench
