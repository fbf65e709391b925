#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "e2e/bench_cases.h"
#include "e2e/figures.h"

namespace rfid_agent::bench {

// One target of a case, judged: printed as PASS or FAIL, never asserted.
struct Verdict {
  std::string target;
  bool pass = false;
  std::string seen;  // the figure it was judged on
};

// reference: the plan's reference case of the same run, for the targets set relative to it
// (paced, unique_long: rate1000; presence10k: presence30); null when it did not run.
std::vector<Verdict> Judge(const CasePlan& plan, const Figures& figures,
                           const Figures* reference = nullptr);
// The case the plan's relative targets are judged against, among those run; null when absent.
const Figures* ReferenceOf(const std::vector<Figures>& figures, const CasePlan& plan);

// The readable table (one column per case), then each case's targets and notes.
void PrintTable(std::ostream& out, const std::vector<CasePlan>& plans,
                const std::vector<Figures>& figures);
// One JSON object per line and case, for machines.
void PrintJson(std::ostream& out, const CasePlan& plan, const Figures& figures,
               const Figures* reference = nullptr);

}  // namespace rfid_agent::bench
