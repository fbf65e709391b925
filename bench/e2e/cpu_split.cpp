/*
 * Reads the calling thread's CPU affinity, divides a CPU list between benchmark and agent, applies
 * a list to a thread and prints one as ranges.
 */
#include "e2e/cpu_split.h"

#include <sched.h>

namespace rfid_agent::bench {

CpuSplit SplitCpus(const std::vector<int>& all) {
  CpuSplit split;
  split.all = all;
  if (static_cast<int>(all.size()) < kLeastCpusToPin) return split;
  // The size check above keeps this in range. CPUs 0-7 give the benchmark 0-5 and the agent 6-7.
  const auto cut = all.end() - kAgentCpus;
  split.bench.assign(all.begin(), cut);
  split.agent.assign(cut, all.end());
  return split;
}

std::vector<int> AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // A failed call yields an empty list, which SplitCpus leaves unpinned.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool PinThisThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus)
    CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string CpuListText(const std::vector<int>& cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    // Extends the run while numbers are consecutive, so only an ascending list is merged fully.
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
      ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(cpus[i]);
    if (j > i) text += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace rfid_agent::bench
