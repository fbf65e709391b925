#include "e2e/bench_cases.h"

#include <algorithm>
#include <sstream>

namespace rfid_agent::bench {
namespace {

// Scaled windows still need room for the agent to start a search and stop it.
constexpr Millis kShortestWindow{200};

Millis Scaled(Millis value, double scale, Millis floor) {
  return std::max(floor,
                  Millis(static_cast<std::int64_t>(static_cast<double>(value.count()) * scale)));
}

}  // namespace

int CasePlan::CountedWindows() const {
  const auto cycle = active + idle;
  return std::max<int>(1, static_cast<int>(duration / cycle));
}

std::vector<CasePlan> AllCases(double scale) {
  std::vector<CasePlan> cases;

  CasePlan rate1000;
  rate1000.name = "rate1000";
  rate1000.rate = 1000;
  rate1000.active = Millis(5000);
  rate1000.duration = Millis(60000);
  rate1000.targets = Targets::Rate1000;
  cases.push_back(rate1000);

  // At link speed a window's list holds every read of the window, repeats included, so short
  // windows keep lists small. What the reader has already sent when the stop reaches it still
  // joins the window, so lists can reach the agent's cap below gRPC's default 4 MiB limit all
  // the same; the report says when one did.
  CasePlan fastest;
  fastest.name = "fastest";
  fastest.rate = 0;
  fastest.active = Millis(50);
  fastest.scale_active = false;
  fastest.idle = Millis(0);
  fastest.duration = Millis(10000);
  fastest.stop = StopAt::MidWindow;
  fastest.targets = Targets::Fastest;
  cases.push_back(fastest);

  CasePlan slow = rate1000;
  slow.name = "slowgw";
  slow.unary_delay = Millis(50);
  slow.targets = Targets::SlowGateway;
  cases.push_back(slow);

  CasePlan readers;
  readers.name = "readers100";
  readers.readers = 100;
  readers.rate = 100;
  readers.active = Millis(5000);
  readers.duration = Millis(30000);
  readers.stop = StopAt::AllMidWindow;
  readers.targets = Targets::Readers100;
  cases.push_back(readers);

  CasePlan readers200 = readers;
  readers200.name = "readers200";
  readers200.readers = 200;
  cases.push_back(readers200);

  CasePlan busy = readers;
  busy.name = "readers100x1000";
  busy.rate = 1000;
  busy.targets = Targets::Readers100x1000;
  cases.push_back(busy);

  // rate1000 with its reports paced: judged against rate1000 of the same run.
  CasePlan paced = rate1000;
  paced.name = "paced";
  paced.report_interval_ms = 100;
  paced.targets = Targets::Paced;
  cases.push_back(paced);

  for (CasePlan& plan : cases) {
    if (plan.scale_active) plan.active = Scaled(plan.active, scale, kShortestWindow);
    plan.duration = Scaled(plan.duration, scale, plan.active + plan.idle);
    plan.bare_duration = Scaled(plan.bare_duration, scale, Millis(500));
  }
  return cases;
}

std::optional<std::vector<CasePlan>> SelectCases(const std::string& names, double scale,
                                                 std::string& error) {
  const std::vector<CasePlan> all = AllCases(scale);
  if (names.empty()) return all;
  std::vector<CasePlan> chosen;
  std::istringstream list(names);
  std::string name;
  while (std::getline(list, name, ',')) {
    if (name.empty()) continue;
    const auto it = std::find_if(all.begin(), all.end(),
                                 [&name](const CasePlan& plan) { return plan.name == name; });
    if (it == all.end()) {
      error = name;
      return std::nullopt;
    }
    chosen.push_back(*it);
  }
  return chosen;
}

}  // namespace rfid_agent::bench
