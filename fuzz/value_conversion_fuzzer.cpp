// The conversion of the agent's own values into protocol values (ToValue and the value updates
// made from them), the scan list kept in its wire form (EncodedTextList), and the UTF-8 repair
// every text goes through on its way to the gateway (ValidUtf8).
//
// Input: read with FuzzedDataProvider as a list of keyed values of every kind (texts hold any
// bytes), then a list of texts for the scan list.

#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "canonical.h"
#include "common.pb.h"
#include "common/error.h"
#include "fuzz_check.h"
#include "protoutils/encoded_text_list.h"
#include "protoutils/text.h"
#include "protoutils/thing_state.h"
#include "protoutils/to_value.h"
#include "protoutils/value_updated.h"

namespace {

namespace protobuf = google::protobuf;
namespace protoutils = rfid_agent::protoutils;

using Native = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                            std::vector<std::string>>;

// The runtime's own check, independent of the repair under test.
bool IsValidUtf8(std::string_view text) {
  return protobuf::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()));
}

// The repaired text is valid, valid text is kept, and repairing twice changes nothing more.
std::string CheckRepair(const std::string& text) {
  const std::string repaired = protoutils::ValidUtf8(text);
  FUZZ_CHECK(IsValidUtf8(repaired));
  if (IsValidUtf8(text)) FUZZ_CHECK(repaired == text);
  FUZZ_CHECK(protoutils::ValidUtf8(repaired) == repaired);
  // At most one replacement character (three bytes) per byte of the text.
  FUZZ_CHECK(repaired.size() <= 3 * text.size());
  return repaired;
}

bool SameNumber(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The protocol value for one native value, built by hand.
void CheckConverted(const Native& native, const protobuf::Value& value) {
  switch (native.index()) {
    case 0:
      FUZZ_CHECK(value.has_null_value());
      break;
    case 1:
      FUZZ_CHECK(value.has_bool_value() && value.bool_value() == std::get<bool>(native));
      break;
    case 2:
      FUZZ_CHECK(value.has_number_value());
      FUZZ_CHECK(value.number_value() == static_cast<double>(std::get<std::int64_t>(native)));
      break;
    case 3:
      FUZZ_CHECK(value.has_number_value());
      FUZZ_CHECK(value.number_value() == static_cast<double>(std::get<std::uint64_t>(native)));
      break;
    case 4:
      FUZZ_CHECK(value.has_number_value());
      FUZZ_CHECK(SameNumber(value.number_value(), std::get<double>(native)));
      break;
    case 5:
      FUZZ_CHECK(value.has_string_value());
      FUZZ_CHECK(value.string_value() == CheckRepair(std::get<std::string>(native)));
      break;
    default: {
      const auto& texts = std::get<std::vector<std::string>>(native);
      FUZZ_CHECK(value.has_list_value());
      FUZZ_CHECK(static_cast<std::size_t>(value.list_value().values_size()) == texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const protobuf::Value& item = value.list_value().values(static_cast<int>(i));
        FUZZ_CHECK(item.has_string_value() && item.string_value() == CheckRepair(texts[i]));
      }
      break;
    }
  }
}

Native ConsumeNative(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 6)) {
    case 0:
      return std::monostate{};
    case 1:
      return input.ConsumeBool();
    case 2:
      return input.ConsumeIntegral<std::int64_t>();
    case 3:
      return input.ConsumeIntegral<std::uint64_t>();
    case 4:
      return input.ConsumeFloatingPoint<double>();
    case 5:
      return input.ConsumeRandomLengthString(64);
    default: {
      std::vector<std::string> texts(input.ConsumeIntegralInRange<std::size_t>(0, 4));
      for (std::string& text : texts)
        text = input.ConsumeRandomLengthString(16);
      return texts;
    }
  }
}

// A map becomes a structure whose keys are the repaired keys; two keys that repair to the same
// text leave the later one's value.
void CheckMap(const std::map<std::string, Native>& natives, std::int64_t timestamp) {
  const protoutils::ValuePtr value = protoutils::ToValue(natives);
  FUZZ_CHECK(value != nullptr && value->has_struct_value());
  std::map<std::string, const Native*> expected;
  for (const auto& [key, native] : natives)
    expected[CheckRepair(key)] = &native;
  const auto& fields = value->struct_value().fields();
  FUZZ_CHECK(fields.size() == expected.size());
  for (const auto& [key, native] : expected) {
    const auto found = fields.find(key);
    FUZZ_CHECK(found != fields.end());
    CheckConverted(*native, found->second);
  }

  // As a value update it decodes back to the same value: the gateway can read every text.
  api::ValueUpdated update;
  FUZZ_CHECK(update.ParseFromString(protoutils::EncodeValueUpdated(timestamp, natives)));
  FUZZ_CHECK(update.timestamp() == timestamp && update.has_value());
  FUZZ_CHECK(Canonical(update.value()) == Canonical(*value));
}

// Numeric map keys print as the shortest text that reads back as the same number.
void CheckNumberKeys(const std::map<std::string, Native>& natives) {
  std::map<double, bool> keyed;
  for (const auto& [key, native] : natives) {
    if (const auto* number = std::get_if<double>(&native); number && !std::isnan(*number)) {
      keyed[*number] = true;
    }
  }
  const protoutils::ValuePtr value = protoutils::ToValue(keyed);
  FUZZ_CHECK(static_cast<std::size_t>(value->struct_value().fields_size()) == keyed.size());
  for (const auto& [key, flag] : value->struct_value().fields()) {
    double number = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number);
    FUZZ_CHECK(error == std::errc() && end == key.data() + key.size());
    FUZZ_CHECK(keyed.contains(number) && flag.bool_value());
  }
}

// A thing's state: status and reason, both repaired.
void CheckState(const std::string& status, const std::string& reason) {
  protoutils::StateUpdate state{status, {}, 0};
  protoutils::WithReason(reason)(state);
  FUZZ_CHECK(state.Reason == reason);
  protoutils::WithError(rfid_agent::common::Error())(state);
  FUZZ_CHECK(state.Reason == reason);
  const protoutils::ValuePtr value = state.ToValue();
  const auto& fields = value->struct_value().fields();
  FUZZ_CHECK(fields.size() == 2);
  FUZZ_CHECK(fields.at("status").string_value() == CheckRepair(status));
  FUZZ_CHECK(fields.at("reason").string_value() == CheckRepair(reason));
}

// Entries enough for lists of several chunks, few enough to keep a run fast.
constexpr std::size_t kMaxEntries = 2048;

// A text appended to the scan list that many times in a row.
struct Run {
  std::string text;
  std::size_t repeats;
};

// The scan list in wire form gives, for a count of entries, the bytes protobuf writes for the
// same update.
void CheckTextList(const std::vector<Run>& runs, std::int64_t timestamp) {
  protoutils::EncodedTextList list;
  api::ValueUpdated update;
  update.set_timestamp(timestamp);
  protobuf::ListValue& values = *update.mutable_value()->mutable_list_value();
  for (const Run& run : runs) {
    const std::string repaired = CheckRepair(run.text);
    for (std::size_t i = 0; i < run.repeats; ++i) {
      FUZZ_CHECK(list.Append(run.text) == static_cast<std::size_t>(values.values_size()) + 1);
      values.add_values()->set_string_value(repaired);
    }
  }
  const std::size_t all = list.Size();
  FUZZ_CHECK(all == static_cast<std::size_t>(values.values_size()));
  for (const std::size_t count : {all + 1, all, all / 2, all / 4}) {
    if (count <= all) {
      values.mutable_values()->DeleteSubrange(static_cast<int>(count),
                                              values.values_size() - static_cast<int>(count));
    }
    FUZZ_CHECK(list.EncodeValueUpdated(timestamp, count) == update.SerializeAsString());
  }
  values.Clear();
  FUZZ_CHECK(list.EncodeValueUpdated(timestamp, 0) == update.SerializeAsString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto timestamp = input.ConsumeIntegral<std::int64_t>();

  std::map<std::string, Native> natives;
  const std::size_t entries = input.ConsumeIntegralInRange<std::size_t>(0, 16);
  for (std::size_t i = 0; i < entries && input.remaining_bytes() > 0; ++i) {
    std::string key = input.ConsumeRandomLengthString(16);
    natives[std::move(key)] = ConsumeNative(input);
  }
  CheckMap(natives, timestamp);
  CheckNumberKeys(natives);
  CheckState(input.ConsumeRandomLengthString(16), input.ConsumeRandomLengthString(64));

  // Long lists span several of the list's chunks (64 KiB each): a text may be appended many
  // times. Mostly a few times, so that a run stays fast; a text appended hundreds of times is
  // rarer.
  std::vector<Run> runs;
  std::size_t entries_left = kMaxEntries;
  while (input.remaining_bytes() > 0 && entries_left > 0) {
    std::string text = input.ConsumeRandomLengthString(256);
    const auto choice = input.ConsumeIntegral<std::uint8_t>();
    const std::size_t repeats = std::min<std::size_t>(
        choice >= 248 ? 256U * (choice - 247U) : 1U + choice % 4U, entries_left);
    entries_left -= repeats;
    runs.push_back({std::move(text), repeats});
  }
  CheckTextList(runs, timestamp);
  return 0;
}
