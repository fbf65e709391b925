#pragma once

#include <string>
#include <vector>

#include "e2e/bench_cases.h"
#include "e2e/figures.h"

namespace rfid_agent::bench {

struct RunSettings {
  std::string agent_binary;  // build/bin/rfid-agent
  std::string log_dir;       // the agent's output goes to <log_dir>/<case>.log
  // The CPUs the agent runs on (empty: wherever the benchmark runs).
  std::vector<int> agent_cpus;
};

// Runs one case end to end: simulated readers on 127.0.0.N:9000 (127.0.1.N past 254 readers), the
// gateway double, the real agent as a child process driven over its command stream; returns what
// was measured. A case that could not run comes back with Figures::error set.
Figures RunCase(const CasePlan& plan, const RunSettings& settings);

}  // namespace rfid_agent::bench
