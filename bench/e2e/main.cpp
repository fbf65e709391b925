// bench_e2e: the agent's whole stack under load. Runs the real rfid-agent between simulated
// readers and a gateway double and reports, per case, reads lost, delivery latency, the agent's
// CPU, memory and threads, the reads it dropped with its tag queue full, how fast a stop_scan
// gets through, and the delivery rate against a bare gRPC client measured in the same run, once
// with tiny calls and once with calls carrying a list of the agent's mean list size.
//
// `./run bench` hands every benchmark the same (Google Benchmark) arguments; this program takes
// none and reads its settings from the environment:
//   RFID_BENCH_CASES=rate1000,paced,readers100x1000   the cases to run (default: rate1000,
//                      fastest, slowgw, readers100, readers200, readers100x1000, records100x1000,
//                      paced, presence30, presence10k; unique_long, ten minutes long, and
//                      readers400x1000 only by name)
//
// On a machine of at least six CPUs the agent runs on two of its own and the benchmark on the
// rest; it says which at start, or that the figures are shared-CPU ones.
//   RFID_BENCH_SCALE=0.2                                    shortens every duration
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/bench_cases.h"
#include "e2e/case_runner.h"
#include "e2e/clock.h"
#include "e2e/cpu_split.h"
#include "e2e/process_probe.h"
#include "e2e/report.h"
#include "e2e/wire_value.h"

namespace {

using namespace rfid_agent::bench;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main(int argc, char** /*argv*/) {
  if (argc > 1)
    std::cout << "bench_e2e: arguments ignored; see RFID_BENCH_CASES, RFID_BENCH_SCALE\n";

  // The gateway double reads "scan" lists from their wire bytes; a mistake there would make
  // every figure wrong, so it is checked against protobuf's own encoding first.
  if (const std::string mismatch = CheckWireReaders(); !mismatch.empty()) {
    std::cerr << "bench_e2e: the wire reader disagrees with protobuf: " << mismatch << '\n';
    return 1;
  }

  double scale = 1.0;
  if (const std::string text = Environment("RFID_BENCH_SCALE"); !text.empty()) {
    char* end = nullptr;
    scale = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(scale > 0 && scale <= 10)) {
      std::cerr << "bench_e2e: RFID_BENCH_SCALE must be a number above 0 and at most 10\n";
      return 2;
    }
  }
  std::string unknown;
  const auto plans = SelectCases(Environment("RFID_BENCH_CASES"), scale, unknown);
  if (!plans) {
    std::cerr << "bench_e2e: unknown case \"" << unknown
              << "\" in RFID_BENCH_CASES (rate1000, fastest, slowgw, readers100, readers200, "
                 "readers100x1000, records100x1000, readers400x1000, paced, unique_long, "
                 "presence30, presence10k)\n";
    return 2;
  }

  // Before any thread starts, so that every thread of the benchmark keeps off the agent's CPUs.
  const CpuSplit cpus = SplitCpus(AffinityCpus());
  RunSettings settings{RFID_AGENT, BENCH_LOG_DIR, cpus.agent};
  if (!cpus.agent.empty() && PinThisThread(cpus.bench)) {
    std::cout << "bench_e2e: " << cpus.all.size() << " CPUs; the agent runs on CPUs "
              << CpuListText(cpus.agent) << " of its own, the simulators and the gateway double on "
              << CpuListText(cpus.bench) << '\n';
  } else {
    settings.agent_cpus.clear();
    std::cout << "bench_e2e: " << cpus.all.size() << " CPU(s), fewer than " << kLeastCpusToPin
              << " (or the kernel refused the split): the agent shares them with the simulators "
                 "and the gateway double, so latency and stop figures are shared-CPU figures; "
                 "agent CPU per 1000 reads holds either way\n";
  }
  const TimePoint start = Clock::now();
  const double cpu_start = SelfCpuSeconds();
  std::vector<Figures> results;
  bool all_ran = true;
  for (const CasePlan& plan : *plans) {
    std::cout << "==> " << plan.name << ": " << plan.readers << " reader(s) at "
              << (plan.rate > 0 ? std::to_string(static_cast<int>(plan.rate)) + " reads/s"
                                : std::string("link speed"))
              << ", windows " << plan.active.count() << " ms, idle " << plan.idle.count() << " ms, "
              << plan.CountedWindows() << " window(s) in " << plan.duration.count() << " ms"
              << (plan.unary_delay.count() > 0 ? ", slow gateway" : "") << std::endl;
    results.push_back(RunCase(plan, settings));
    if (!results.back().error.empty()) {
      std::cerr << "bench_e2e: " << plan.name << " could not run: " << results.back().error << '\n';
      all_ran = false;
    }
    PrintJson(std::cout, plan, results.back(), ReferenceOf(results, plan));
    std::cout.flush();
  }
  std::cout << '\n';
  PrintTable(std::cout, *plans, results);
  std::cout << "\nbench_e2e: " << ToSeconds(Clock::now() - start) << " s wall, "
            << SelfCpuSeconds() - cpu_start << " s CPU in the benchmark process; agent logs in "
            << settings.log_dir << '\n';
  return all_ran ? 0 : 1;
}
