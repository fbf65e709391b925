/*
 * Script changes become steps that name tags by slot, so a replay needs no EPC lookup. Each view
 * applies due steps through AdvanceTo to its own list, and Next cycles through that list. Both
 * move next_, which must stay on a live node or the end.
 */
#include "reader_sim/field.h"

#include <map>
#include <utility>

namespace rfid_agent::reader_sim {

FieldTimeline::FieldTimeline(const std::vector<FieldChange>& changes) {
  std::map<std::array<std::uint8_t, kEpcSize>, std::uint32_t> slots;
  steps_.reserve(changes.size());
  for (const FieldChange& change : changes) {
    // The size offered as a slot is stored only for a new EPC: A, B, A get 0, 1, 0.
    const auto [it, fresh] =
        slots.try_emplace(change.tag.epc, static_cast<std::uint32_t>(tags_.size()));
    if (fresh) tags_.push_back(change.tag);
    steps_.push_back({change.at, it->second, change.arrives, change.tag.rssi});
  }
}

FieldView::FieldView(std::shared_ptr<const FieldTimeline> timeline)
    : timeline_(std::move(timeline)), where_(timeline_->Tags().size()), next_(field_.end()) {}

void FieldView::AdvanceTo(Duration elapsed) {
  const std::vector<FieldTimeline::Step>& steps = timeline_->Steps();
  for (; applied_ < steps.size() && steps[applied_].at <= elapsed; ++applied_) {
    const FieldTimeline::Step& step = steps[applied_];
    std::optional<Position>& where = where_[step.slot];
    if (step.arrives && where) {
      (*where)->rssi = step.rssi;
    } else if (step.arrives) {
      SimTag tag = timeline_->Tags()[step.slot];
      tag.rssi = step.rssi;
      where = field_.insert(field_.end(), tag);
    } else if (where) {
      // Erasing invalidates iterators to this node alone, so next_ must step off it first.
      if (next_ == *where) ++next_;
      field_.erase(*where);
      where.reset();
    }
  }
}

std::optional<FieldView::Duration> FieldView::NextChange() const {
  const std::vector<FieldTimeline::Step>& steps = timeline_->Steps();
  if (applied_ == steps.size()) return std::nullopt;
  return steps[applied_].at;
}

const SimTag& FieldView::Next() {
  if (next_ == field_.end()) next_ = field_.begin();
  return *next_++;
}

}  // namespace rfid_agent::reader_sim
