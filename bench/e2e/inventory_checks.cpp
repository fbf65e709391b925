/*
 * Counts the differences between the EPCs a reader sent and those that came out, as sets for lists
 * and as exactly-once events for presence. CheckUniqueList adds one window to the caller's running
 * total, while CheckPresence builds a fresh result by splitting the events into arrivals and
 * departures and giving both to Tally. The lookup tables hold views and pointers into the argument
 * vectors, so no EPC text is copied.
 */
#include "e2e/inventory_checks.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace rfid_agent::bench {
namespace {

// How often each EPC was expected (0 or 1) against how often it came; adds to missing / extra.
void Tally(const std::vector<std::string>& expected, const std::vector<const std::string*>& seen,
           std::uint64_t& missing, std::uint64_t& extra) {
  std::unordered_map<std::string_view, int> count;
  for (const std::string& epc : expected)
    count.emplace(epc, 0);
  for (const std::string* epc : seen) {
    const auto it = count.find(*epc);
    // Events A, A, B against expected A, C give 2 extra (the second A, and B) and 1 missing (C).
    // The end test comes first because it guards the increment.
    if (it == count.end() || ++it->second > 1) ++extra;
  }
  for (const auto& [epc, times] : count)
    missing += times == 0 ? 1 : 0;
}

}  // namespace

void CheckUniqueList(const std::vector<std::string>& sent, const std::vector<std::string>& list,
                     UniqueCheck& total) {
  const std::unordered_set<std::string_view> expected(sent.begin(), sent.end());
  std::unordered_set<std::string_view> listed;
  for (const std::string& epc : list) {
    // An unsent EPC listed three times adds one to unexpected and two to repeats, since the repeat
    // test comes first.
    if (!listed.insert(epc).second) {
      ++total.repeats;
    } else if (!expected.contains(epc)) {
      ++total.unexpected;
    }
  }
  std::uint64_t found = 0;
  for (const std::string_view epc : expected)
    found += listed.contains(epc) ? 1 : 0;
  total.expected += expected.size();
  total.listed += found;
  total.missing += expected.size() - found;
}

PresenceCheck CheckPresence(const std::vector<PresenceRecord>& events,
                            const std::vector<std::string>& arriving,
                            const std::vector<std::string>& departing,
                            std::chrono::milliseconds depart_after,
                            std::chrono::milliseconds tolerance) {
  PresenceCheck check;
  std::vector<const std::string*> arrived;
  std::vector<const std::string*> departed;
  for (const PresenceRecord& event : events) {
    if (event.arrived) {
      arrived.push_back(&event.epc);
      continue;
    }
    departed.push_back(&event.epc);
    const auto late = static_cast<double>(event.timestamp - event.last_seen - depart_after.count());
    check.lateness_ms.push_back(late);
    // Both bounds belong to the range: with a tolerance of 100, -1 and 100 pass while -2 and 101
    // do not.
    if (late < -static_cast<double>(kClockGrain.count()) ||
        late > static_cast<double>(tolerance.count())) {
      ++check.late_out_of_range;
    } else if (late < 0) {
      ++check.early_by_1ms;
    }
  }
  check.arrivals = arrived.size();
  check.departures = departed.size();
  Tally(arriving, arrived, check.arrivals_missing, check.arrivals_extra);
  Tally(departing, departed, check.departures_missing, check.departures_extra);
  return check;
}

}  // namespace rfid_agent::bench
