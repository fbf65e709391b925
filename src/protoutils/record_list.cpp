/*
 * Keeps one record per tag and builds the protobuf list only when it is asked for. Add appends a
 * record and returns its index, which the caller passes to Read for later reads of the same tag.
 * EncodeValueUpdated copies the records under the mutex and turns the copy into messages through
 * Fill, which RecordSizeBound also uses, so the bound follows the fields really sent.
 */
#include "protoutils/record_list.h"

#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <limits>

#include "common.pb.h"

namespace rfid_agent::protoutils {
namespace {

void Fill(google::protobuf::Struct& fields, std::string_view epc, std::uint64_t reads, float rssi,
          std::int64_t firstSeen, std::int64_t lastSeen) {
  auto& map = *fields.mutable_fields();
  map["epc"].set_string_value(std::string(epc));
  map["reads"].set_number_value(static_cast<double>(reads));
  // Each number is set even when zero, and a set Value member is always written, so the figures do
  // not affect a record's size.
  map["rssi"].set_number_value(rssi);
  map["first_seen"].set_number_value(static_cast<double>(firstSeen));
  map["last_seen"].set_number_value(static_cast<double>(lastSeen));
}

}  // namespace

std::size_t RecordList::RecordSizeBound() {
  // Numbers are doubles of a fixed eight bytes: any record of a 24-digit EPC is this long.
  static const std::size_t bound = [] {
    google::protobuf::ListValue list;
    Fill(*list.add_values()->mutable_struct_value(), std::string(24, 'F'),
         std::numeric_limits<std::uint64_t>::max(), -1000.0F,
         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max());
    return list.ByteSizeLong();
  }();
  return bound;
}

RecordList::RecordList(std::size_t capacity) : capacity_(capacity) {}

std::optional<std::size_t> RecordList::Add(std::string_view epc, float rssi, std::int64_t time) {
  const common::MutexLock lock(mutex_);
  // Each record is charged the full bound, 127 bytes, which covers EPCs of up to 24 bytes. A
  // capacity of 300 takes two records and refuses the third, as 381 exceeds it.
  if ((records_.size() + 1) * RecordSizeBound() > capacity_) return std::nullopt;
  records_.push_back({std::string(epc), 1, rssi, time, time});
  return records_.size() - 1;
}

void RecordList::Read(std::size_t index, float rssi, std::int64_t time) {
  const common::MutexLock lock(mutex_);
  // The index must be one that Add returned; it is not range-checked. Records are never removed or
  // reordered, so it stays valid.
  Record& record = records_[index];
  ++record.reads;
  record.rssi = std::max(record.rssi, rssi);
  // A read that arrives out of order cannot move lastSeen back; firstSeen keeps the time given to
  // Add.
  record.lastSeen = std::max(record.lastSeen, time);
}

std::size_t RecordList::Size() const {
  const common::MutexLock lock(mutex_);
  return records_.size();
}

std::string RecordList::EncodeValueUpdated(std::int64_t timestamp, std::size_t count) const {
  // Under the lock only a copy of the figures: the message is built without holding up the
  // thread that reads the tags.
  std::vector<Record> snapshot;
  {
    const common::MutexLock lock(mutex_);
    snapshot.assign(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(count, records_.size())));
  }
  api::ValueUpdated update;
  update.set_timestamp(timestamp);
  // Taking the mutable list sets it, so zero records encode as an empty list, not as a missing
  // value.
  google::protobuf::ListValue& list = *update.mutable_value()->mutable_list_value();
  list.mutable_values()->Reserve(static_cast<int>(snapshot.size()));
  for (const Record& record : snapshot) {
    Fill(*list.add_values()->mutable_struct_value(), record.epc, record.reads, record.rssi,
         record.firstSeen, record.lastSeen);
  }
  return update.SerializeAsString();
}

}  // namespace rfid_agent::protoutils
