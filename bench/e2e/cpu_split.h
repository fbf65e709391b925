#pragma once

// Where the benchmark runs the agent: on a machine of at least six CPUs (those this process may
// use), the agent gets two of its own and the benchmark (simulated readers, gateway double) the
// rest, so that latency and stop figures are the agent's and not the simulators' contention;
// on a smaller one they share every CPU.

#include <string>
#include <vector>

namespace rfid_agent::bench {

inline constexpr int kAgentCpus = 2;
inline constexpr int kLeastCpusToPin = 6;

struct CpuSplit {
  std::vector<int> all;    // this process's affinity at start
  std::vector<int> agent;  // empty: not pinned
  std::vector<int> bench;  // empty: not pinned
};

// The split of the given CPUs: the last kAgentCpus for the agent when there are at least
// kLeastCpusToPin, else none.
CpuSplit SplitCpus(const std::vector<int>& all);
// The CPUs this process may run on.
std::vector<int> AffinityCpus();
// Binds the calling thread (and every thread it starts from now on) to the CPUs; false when the
// kernel refuses.
bool PinThisThread(const std::vector<int>& cpus);
// "0-3,8,10-11".
std::string CpuListText(const std::vector<int>& cpus);

}  // namespace rfid_agent::bench
