#pragma once

#include <cstdint>
#include <memory>
#include <ranges>
#include <string>

#include "common.pb.h"
#include "common/clock.h"
#include "gateway/gateway.pb.h"
#include "protoutils/value_updated.h"

namespace rfid_agent::protoutils {

// Builds an Update; every operation returns the builder so calls chain. The builder owns the
// update until Get hands it out; after that both share it. Used by one task at a time.
class UpdateBuilder {
 public:
  UpdateBuilder();

  // Appends Delta {id, type, encoding of ValueUpdated {now, ToValue(value)}}; the time is read
  // now. The value is encoded at once: later changes to it are not seen in the delta.
  template <class T>
  UpdateBuilder& AddDelta(const ::api::ID& id, ::gateway::Delta::DeltaType type, const T& value) {
    return AddTimedDelta(id, common::UnixMilli(), type, value);
  }

  // The same with the given time, Unix milliseconds.
  template <class T>
  UpdateBuilder& AddTimedDelta(const ::api::ID& id, std::int64_t timestamp,
                               ::gateway::Delta::DeltaType type, const T& value) {
    return appendEncoded(id, type, EncodeValueUpdated(timestamp, value));
  }

  // Appends a finished delta unchanged.
  UpdateBuilder& AppendSingleDelta(::gateway::Delta delta);

  // Appends the given deltas, in order.
  template <std::ranges::input_range Deltas>
  UpdateBuilder& AppendMultiDelta(const Deltas& deltas) {
    for (const ::gateway::Delta& delta : deltas)
      AppendSingleDelta(delta);
    return *this;
  }

  int Count() const { return update_->deltas_size(); }

  // The update itself, not a copy.
  std::shared_ptr<::gateway::Update> Get() const { return update_; }

 private:
  UpdateBuilder& appendEncoded(const ::api::ID& id, ::gateway::Delta::DeltaType type,
                               std::string value);

  std::shared_ptr<::gateway::Update> update_;
};

}  // namespace rfid_agent::protoutils
