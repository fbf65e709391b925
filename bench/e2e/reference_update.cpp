/*
 * Builds two Updates with a fixed timestamp that differ in the name and the value they carry, a
 * short text or a list of strings. Both go through OneDelta, which stores the value in the Delta
 * as serialized bytes, not as a nested message.
 */
#include "e2e/reference_update.h"

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"

namespace rfid_agent::bench {
namespace {

constexpr std::int64_t kTimestamp = 1'700'000'000'000;

gateway::Update OneDelta(const char* name, const api::ValueUpdated& value) {
  gateway::Update update;
  gateway::Delta* delta = update.add_deltas();
  delta->mutable_id()->set_thingid(0);
  delta->mutable_id()->set_name(name);
  delta->set_type(gateway::Delta::READ);
  delta->set_value(value.SerializeAsString());
  return update;
}

}  // namespace

gateway::Update SmallUpdate() {
  api::ValueUpdated value;
  value.set_timestamp(kTimestamp);
  value.mutable_value()->set_string_value("bare");
  return OneDelta("bench", value);
}

gateway::Update ScanListUpdate(std::size_t entries, const std::vector<std::string>& epcs) {
  api::ValueUpdated value;
  value.set_timestamp(kTimestamp);
  google::protobuf::ListValue* list = value.mutable_value()->mutable_list_value();
  list->mutable_values()->Reserve(static_cast<int>(entries));
  // With 3 EPCs and 5 entries the indices run 0, 1, 2, 0, 1. With no entries the remainder is not
  // evaluated.
  for (std::size_t i = 0; i < entries; ++i)
    list->add_values()->set_string_value(epcs[i % epcs.size()]);
  return OneDelta("scan", value);
}

}  // namespace rfid_agent::bench
