#include "e2e/field_script_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace rfid_agent::bench {
namespace {

// Every tag reads at the same strength: the field's coming and going is what is measured.
constexpr const char* kRssi = "-55.0";

std::int64_t ArrivalMs(const ScriptedField& field, int k) {
  return field.lead_in.count() + static_cast<std::int64_t>(k) * field.stay.count() / field.in_field;
}

}  // namespace

std::vector<std::string> FieldEpcs(const ScriptedField& field) {
  std::vector<std::string> epcs;
  epcs.reserve(static_cast<std::size_t>(field.tags));
  for (int k = 0; k < field.tags; ++k)
    epcs.push_back(fmt::format("E2801170{:016X}", k));
  return epcs;
}

std::string FieldScriptText(const ScriptedField& field) {
  const std::vector<std::string> epcs = FieldEpcs(field);
  std::string text = fmt::format("# {} tags, about {} in the field at a time, each for {} ms\n",
                                 field.tags, field.in_field, field.stay.count());
  // Arrivals and departures are each in time order: merge the two.
  int next_in = 0;
  int next_out = 0;
  while (next_out < field.tags) {
    const std::int64_t out = ArrivalMs(field, next_out) + field.stay.count();
    if (next_in < field.tags && ArrivalMs(field, next_in) < out) {
      text += fmt::format("{} +{} {}\n", ArrivalMs(field, next_in), epcs[next_in], kRssi);
      ++next_in;
    } else {
      text += fmt::format("{} -{}\n", out, epcs[next_out]);
      ++next_out;
    }
  }
  return text;
}

}  // namespace rfid_agent::bench
