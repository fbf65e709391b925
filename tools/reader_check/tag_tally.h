#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace rfid_agent::reader_check {

// What one scan saw of one EPC. Times count from the scan's start.
struct TagRecord {
  std::string epc;
  std::uint64_t reads = 0;
  // Strongest signal of any read, in dBm.
  float rssiMax = 0.0F;
  std::chrono::nanoseconds firstSeen{};
  std::chrono::nanoseconds lastSeen{};
};

// The reads of a scan, counted per EPC.
class TagTally {
 public:
  void Add(const std::string& epc, float rssi, std::chrono::nanoseconds at);

  std::uint64_t Reads() const { return reads_; }
  std::size_t Distinct() const { return records_.size(); }
  // One record per EPC, in the order the EPCs were first seen.
  std::vector<TagRecord> Records() const;

 private:
  std::unordered_map<std::string, TagRecord> records_;
  std::uint64_t reads_ = 0;
};

}  // namespace rfid_agent::reader_check
