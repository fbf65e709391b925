#pragma once

// The field script made ready for replay (FieldTimeline, shared and immutable), and one replay
// of it (FieldView) for each user: every connection streams from its own, so that replaying
// needs no lock, and a change costs each replay O(1) once, however large the field.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "reader_sim/field_script.h"
#include "reader_sim/reader_state.h"

namespace rfid_agent::reader_sim {

class FieldTimeline {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Each distinct EPC of the changes gets a number, its slot: a replay finds a tag by number.
  struct Step {
    Duration at;
    std::uint32_t slot;
    bool arrives;
    std::int16_t rssi;
  };

  explicit FieldTimeline(const std::vector<FieldChange>& changes);

  const std::vector<Step>& Steps() const { return steps_; }
  // Every tag the script names, by slot, with the signal strength it first comes with.
  const std::vector<SimTag>& Tags() const { return tags_; }

 private:
  std::vector<Step> steps_;
  std::vector<SimTag> tags_;
};

// The tags in the field at a moment of one replay, handed out in turn. One owner at a time:
// it is not thread-safe. Neither copied nor moved, since it keeps positions into itself.
class FieldView {
 public:
  using Duration = FieldTimeline::Duration;

  explicit FieldView(std::shared_ptr<const FieldTimeline> timeline);
  FieldView(const FieldView&) = delete;
  FieldView& operator=(const FieldView&) = delete;

  // Applies every change due by `elapsed` since the start, each in O(1). Time only moves on:
  // an earlier moment than the last changes nothing.
  void AdvanceTo(Duration elapsed);
  // When the next change is due, since the start; nothing once all are applied.
  std::optional<Duration> NextChange() const;

  bool Empty() const { return field_.empty(); }
  std::size_t Size() const { return field_.size(); }
  // The next tag in turn: each tag in the field once before any again, a newcomer in the round
  // under way. The field must not be empty.
  const SimTag& Next();
  // The tags in the field, in the order they came.
  const std::list<SimTag>& Tags() const { return field_; }

 private:
  using Position = std::list<SimTag>::iterator;

  const std::shared_ptr<const FieldTimeline> timeline_;
  std::size_t applied_ = 0;
  std::list<SimTag> field_;
  // By slot: where the tag is in field_, nothing while it is out.
  std::vector<std::optional<Position>> where_;
  // The tag Next hands out; field_.end() wraps round.
  Position next_;
};

}  // namespace rfid_agent::reader_sim
