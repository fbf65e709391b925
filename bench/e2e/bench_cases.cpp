#include "e2e/bench_cases.h"

#include <algorithm>
#include <iterator>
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

Millis ScriptedField::Span() const {
  return Millis(static_cast<std::int64_t>(tags - 1) * stay.count() / in_field) + stay;
}

Millis ScriptedField::Length() const {
  return lead_in + Span() + tail;
}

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

  // Per-EPC records instead of the read log: each list 30 entries, refreshed once a second,
  // judged against readers100x1000 of the same run (which must run before it).
  CasePlan records = busy;
  records.name = "records100x1000";
  records.scan_report = "records";
  records.report_interval_ms = 1000;
  records.targets = Targets::Records;
  records.reference = "readers100x1000";
  cases.push_back(records);

  // 400 busy readers, their reports paced: whether both of the agent's cores read. Left out of
  // the default run: on a machine too small to pin the agent the simulators and the agent
  // overload each other and the case says little, and elsewhere it adds a minute or more.
  CasePlan fleet = busy;
  fleet.name = "readers400x1000";
  fleet.readers = 400;
  fleet.report_interval_ms = 100;
  fleet.targets = Targets::Readers400x1000;
  fleet.in_default = false;
  cases.push_back(fleet);

  // rate1000 with its reports paced: judged against rate1000 of the same run.
  CasePlan paced = rate1000;
  paced.name = "paced";
  paced.report_interval_ms = 100;
  paced.targets = Targets::Paced;
  paced.reference = "rate1000";
  cases.push_back(paced);

  // An inventory over one long window: 30 updates in all, whatever the reads, judged against
  // rate1000 of the same run. Ten minutes at full scale, so not in the default run.
  CasePlan unique = rate1000;
  unique.name = "unique_long";
  unique.active = Millis(600'000);
  unique.duration = unique.active;
  unique.scan_report = "unique";
  unique.targets = Targets::UniqueLong;
  unique.reference = "rate1000";
  unique.in_default = false;
  cases.push_back(unique);

  // Presence over a field that 10 000 tags pass through, about 300 at a time, each read every
  // 50 ms or so (six times per depart_after); presence30 is the same reader and configuration
  // over 30 tags that stay, the reference presence10k's CPU per read is judged against.
  // The list is paced as an integrator tracking presence would pace it: unpaced, each arrival
  // resends the whole "unique" list of 10 000 EPCs so far, hundreds of MB per window that no
  // one reads, while the events already say which tag came and went.
  CasePlan presence;
  presence.name = "presence10k";
  presence.rate = 6000;
  presence.scan_report = "unique";
  presence.report_interval_ms = 1000;
  presence.depart_after_ms = 300;
  presence.field = ScriptedField{};
  presence.scale_active = false;
  presence.targets = Targets::Presence;
  presence.reference = "presence30";

  CasePlan reference = presence;
  reference.name = "presence30";
  reference.field.reset();
  reference.tag_count = 30;
  reference.targets = Targets::PresenceReference;
  reference.reference.clear();
  cases.push_back(reference);
  cases.push_back(presence);

  for (CasePlan& plan : cases) {
    if (plan.scale_active) plan.active = Scaled(plan.active, scale, kShortestWindow);
    plan.duration = Scaled(plan.duration, scale, plan.active + plan.idle);
    plan.bare_duration = Scaled(plan.bare_duration, scale, Millis(500));
  }
  // The presence cases scale by their tags: fewer tags pass the same field in a shorter time.
  // Their reference keeps the scripted case's window, so both read for as long.
  Millis presence_window{0};
  for (CasePlan& plan : cases) {
    if (!plan.field) continue;
    ScriptedField& field = *plan.field;
    field.tags = std::max(field.in_field, static_cast<int>(field.tags * scale));
    field.lead_in = plan.bare_duration + Millis(6000);
    plan.active = field.Length();
    plan.duration = plan.active;
    presence_window = plan.active;
  }
  for (CasePlan& plan : cases) {
    if (plan.targets != Targets::PresenceReference) continue;
    plan.active = presence_window;
    plan.duration = plan.active;
  }
  return cases;
}

std::optional<std::vector<CasePlan>> SelectCases(const std::string& names, double scale,
                                                 std::string& error) {
  const std::vector<CasePlan> all = AllCases(scale);
  if (names.empty()) {
    std::vector<CasePlan> defaults;
    std::copy_if(all.begin(), all.end(), std::back_inserter(defaults),
                 [](const CasePlan& plan) { return plan.in_default; });
    return defaults;
  }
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
