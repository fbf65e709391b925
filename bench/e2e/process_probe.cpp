/*
 * Reads CPU time, memory and thread counts of a process from /proc. StatCpuSeconds parses the stat
 * line for the whole process and for its single threads; ProbeProcess adds the status file, and
 * ProbeThreads takes a snapshot that Busiest compares with a later one. ProcessSampler repeats
 * ProbeProcess on its own thread and appends to samples_ under the mutex, so Samples may be called
 * while sampling still runs.
 */
#include "e2e/process_probe.h"

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace rfid_agent::bench {
namespace {

double TimevalSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// utime + stime of a stat file (/proc/<pid>/stat, /proc/<pid>/task/<tid>/stat), in seconds,
// and the command name. The name (field 2) may hold blanks and parentheses, so fields are
// counted after its closing parenthesis.
std::optional<double> StatCpuSeconds(const std::string& path, std::string* name = nullptr) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  const std::size_t open = line.find('(');
  if (close == std::string::npos || open == std::string::npos || open > close) return std::nullopt;
  if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // After the name: state is field 3, utime field 14, stime field 15.
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // The stream starts at field 3, so the counter matches the field numbers of the stat line. A
  // line that ends early leaves the missing times at 0.
  for (int number = 3; number <= 15 && rest >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

std::optional<double> CpuSeconds(pid_t pid) {
  return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

}  // namespace

std::optional<ProcessSample> ProbeProcess(pid_t pid) {
  ProcessSample sample;
  sample.when = Clock::now();
  const std::optional<double> cpu = CpuSeconds(pid);
  if (!cpu) return std::nullopt;
  sample.cpu_seconds = *cpu;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  bool rss = false;
  bool threads = false;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kilobytes = 0;
      status >> kilobytes;
      sample.rss_bytes = kilobytes * 1024;
      rss = true;
    } else if (key == "Threads:") {
      status >> sample.threads;
      threads = true;
    }
    // Skips the rest of the line, so that the next pass of the loop starts at a key and not at a
    // value.
    status.ignore(1 << 20, '\n');
  }
  // A process that has ended (a zombie) has no VmRSS line.
  if (!rss || !threads) return std::nullopt;
  return sample;
}

ThreadTimes ProbeThreads(pid_t pid) {
  ThreadTimes times;
  times.when = Clock::now();
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // With the error argument, a task directory that cannot be opened gives an empty range instead
  // of an exception, and the map stays empty.
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::string name;
    const std::optional<double> cpu = StatCpuSeconds(entry.path().string() + "/stat", &name);
    if (!cpu) continue;  // ended meanwhile
    const auto tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    times.threads[tid] = {std::move(name), *cpu};
  }
  return times;
}

BusiestThread Busiest(const ThreadTimes& before, const ThreadTimes& after) {
  BusiestThread busiest;
  const double wall = std::chrono::duration<double>(after.when - before.when).count();
  if (wall <= 0) return busiest;
  // Starts below zero so that a process whose threads were all idle still gets a name, with a
  // share of 0.
  double most = -1;
  for (const auto& [tid, thread] : after.threads) {
    const auto earlier = before.threads.find(tid);
    // A thread at 2.0 s before and 2.5 s after, over 2 s of wall time, has a share of 0.25.
    const double used =
        thread.second - (earlier == before.threads.end() ? 0 : earlier->second.second);
    if (used > most) {
      most = used;
      // The agent names few of its threads: the id tells them apart.
      busiest = {thread.first + " (" + std::to_string(tid) + ")", used / wall};
    }
  }
  return busiest;
}

double SelfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return TimevalSeconds(usage.ru_utime) + TimevalSeconds(usage.ru_stime);
}

ProcessSampler::ProcessSampler(pid_t pid, std::chrono::milliseconds period)
    : pid_(pid), period_(period), thread_([this](const std::stop_token& stop) { run(stop); }) {}

void ProcessSampler::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<ProcessSample> ProcessSampler::Samples() const {
  const common::MutexLock lock(mutex_);
  return samples_;
}

void ProcessSampler::run(const std::stop_token& stop) {
  common::Mutex sleep_mutex;
  std::condition_variable_any sleep;
  while (!stop.stop_requested()) {
    // The probe runs before the lock is taken, so a slow read of /proc does not hold up Samples. A
    // failed probe adds no sample and the loop goes on.
    if (const std::optional<ProcessSample> sample = ProbeProcess(pid_)) {
      const common::MutexLock lock(mutex_);
      samples_.push_back(*sample);
    }
    common::MutexLock lock(sleep_mutex);
    // The predicate is false throughout, so the wait ends with the period or with a stop request,
    // which lets Stop return without waiting the period out.
    lock.WaitFor(sleep, stop, period_, [] { return false; });
  }
}

}  // namespace rfid_agent::bench
