#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "protoutils/encoded_list.h"

namespace rfid_agent::protoutils {

// A list of per-tag records, one per EPC in the order first read, each a structure
// {"epc": text, "reads": number, "rssi": the strongest RSSI in dBm, "first_seen" and
// "last_seen": ms since the Unix epoch}. Records are added and updated as reads come and encoded
// only when the list is sent, with the figures they hold then.
//
// A list may be given a capacity: the most bytes its entries may take in wire form, so that a
// message carrying it stays within what its receiver takes.
//
// Thread-safe: one thread adds and updates while another encodes.
class RecordList final : public EncodedList {
 public:
  // The most bytes one record takes in wire form, its EPC 24 hexadecimal digits.
  static std::size_t RecordSizeBound();

  explicit RecordList(std::size_t capacity);

  // A record for a new EPC, read once; its index, or nothing when it would pass the capacity.
  std::optional<std::size_t> Add(std::string_view epc, float rssi, std::int64_t time);
  // Another read of the record at index.
  void Read(std::size_t index, float rssi, std::int64_t time);

  std::size_t Size() const override;
  std::string EncodeValueUpdated(std::int64_t timestamp, std::size_t count) const override;

 private:
  struct Record {
    std::string epc;
    std::uint64_t reads = 0;
    float rssi = 0;
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;
  };

  const std::size_t capacity_;
  mutable common::Mutex mutex_;
  std::vector<Record> records_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace rfid_agent::protoutils
