#include "reader_check/tag_tally.h"

#include <algorithm>

namespace rfid_agent::reader_check {

void TagTally::Add(const std::string& epc, float rssi, std::chrono::nanoseconds at) {
  ++reads_;
  const auto [it, added] = records_.try_emplace(epc);
  TagRecord& record = it->second;
  if (added) {
    record.epc = epc;
    record.rssiMax = rssi;
    record.firstSeen = at;
  }
  ++record.reads;
  record.rssiMax = std::max(record.rssiMax, rssi);
  record.lastSeen = at;
}

std::vector<TagRecord> TagTally::Records() const {
  std::vector<TagRecord> records;
  records.reserve(records_.size());
  for (const auto& [epc, record] : records_)
    records.push_back(record);
  // Two EPCs first seen in one batch share a time: the EPC orders them, so the output is stable.
  std::sort(records.begin(), records.end(), [](const TagRecord& a, const TagRecord& b) {
    return a.firstSeen != b.firstSeen ? a.firstSeen < b.firstSeen : a.epc < b.epc;
  });
  return records;
}

}  // namespace rfid_agent::reader_check
