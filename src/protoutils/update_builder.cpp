/*
 * Appends deltas to one shared Update, so appends made after Get() also show through the pointer
 * it returned.
 */
#include "protoutils/update_builder.h"

namespace rfid_agent::protoutils {

UpdateBuilder::UpdateBuilder() : update_(std::make_shared<::gateway::Update>()) {}

UpdateBuilder& UpdateBuilder::AppendSingleDelta(::gateway::Delta delta) {
  *update_->add_deltas() = std::move(delta);
  return *this;
}

// Fills the new delta in place inside the update; id is copied, value moved.
UpdateBuilder& UpdateBuilder::appendEncoded(const ::api::ID& id, ::gateway::Delta::DeltaType type,
                                            std::string value) {
  ::gateway::Delta& delta = *update_->add_deltas();
  *delta.mutable_id() = id;
  delta.set_type(type);
  delta.set_value(std::move(value));
  return *this;
}

}  // namespace rfid_agent::protoutils
