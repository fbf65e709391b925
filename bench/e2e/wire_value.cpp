#include "e2e/wire_value.h"

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <vector>

#include "common.pb.h"

namespace rfid_agent::bench {
namespace {

// Wire types of the protobuf encoding.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kFixed32 = 5;

// ValueUpdated.value, the members of google.protobuf.Value, ListValue.values.
constexpr std::uint64_t kValueUpdatedValue = 2;
constexpr std::uint64_t kNullValue = 1;
constexpr std::uint64_t kNumberValue = 2;
constexpr std::uint64_t kStringValue = 3;
constexpr std::uint64_t kBoolValue = 4;
constexpr std::uint64_t kStructValue = 5;
constexpr std::uint64_t kListValue = 6;
constexpr std::uint64_t kListValues = 1;

struct Field {
  std::uint64_t number = 0;
  int type = 0;
  std::string_view bytes;  // the content of a length-delimited field
};

// Walks the fields of one encoded message, front to back.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}

  bool Done() const { return rest_.empty(); }

  // The next field; false when the bytes end inside it or it has a wire type we do not expect.
  bool Next(Field& field) {
    std::uint64_t tag = 0;
    if (!varint(tag)) return false;
    field.number = tag >> 3;
    field.type = static_cast<int>(tag & 7);
    field.bytes = {};
    std::uint64_t length = 0;
    switch (field.type) {
      case kVarint:
        return varint(length);
      case kFixed64:
        return skip(8);
      case kFixed32:
        return skip(4);
      case kLengthDelimited:
        if (!varint(length) || length > rest_.size()) return false;
        field.bytes = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return true;
      default:
        return false;  // groups are not used by these messages
    }
  }

 private:
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return false;
      const auto byte = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::size_t size) {
    if (rest_.size() < size) return false;
    rest_.remove_prefix(size);
    return true;
  }

  std::string_view rest_;
};

// The kind and content of an encoded google.protobuf.Value; the last member set wins, as in
// protobuf's own parser for a oneof.
std::optional<ValueView> ReadValue(std::string_view encoded) {
  ValueView view{ValueKind::Absent, {}};
  FieldReader reader(encoded);
  Field field;
  while (!reader.Done()) {
    if (!reader.Next(field)) return std::nullopt;
    switch (field.number) {
      case kNullValue:
        view = {ValueKind::Null, {}};
        break;
      case kNumberValue:
        view = {ValueKind::Number, {}};
        break;
      case kStringValue:
        view = {ValueKind::String, field.bytes};
        break;
      case kBoolValue:
        view = {ValueKind::Bool, {}};
        break;
      case kStructValue:
        view = {ValueKind::Struct, field.bytes};
        break;
      case kListValue:
        view = {ValueKind::List, field.bytes};
        break;
      default:
        break;
    }
  }
  return view;
}

}  // namespace

std::optional<ValueView> ReadValueUpdated(std::string_view encoded) {
  std::optional<ValueView> value = ValueView{};
  FieldReader reader(encoded);
  Field field;
  while (!reader.Done()) {
    if (!reader.Next(field)) return std::nullopt;
    if (field.number == kValueUpdatedValue && field.type == kLengthDelimited) {
      value = ReadValue(field.bytes);
      if (!value) return std::nullopt;
    }
  }
  return value;
}

std::optional<ListSummary> SummariseList(std::string_view encoded_list) {
  ListSummary summary;
  std::string_view last_entry;
  FieldReader reader(encoded_list);
  Field field;
  while (!reader.Done()) {
    if (!reader.Next(field)) return std::nullopt;
    if (field.number != kListValues || field.type != kLengthDelimited) continue;
    ++summary.count;
    last_entry = field.bytes;
  }
  if (summary.count > 0) {
    const std::optional<ValueView> last = ReadValue(last_entry);
    if (!last) return std::nullopt;
    if (last->kind == ValueKind::String) summary.last = last->bytes;
  }
  return summary;
}

std::string CheckWireReaders() {
  std::vector<google::protobuf::Value> samples;
  for (const int size : {0, 1, 3, 130, 5000}) {
    google::protobuf::Value list;
    list.mutable_list_value();  // an empty list is still a list
    for (int i = 0; i < size; ++i) {
      list.mutable_list_value()->add_values()->set_string_value("E2000017221100000000" +
                                                                std::to_string(1000 + i));
    }
    samples.push_back(list);
  }
  {
    // Entries of other kinds are counted and skipped alike.
    google::protobuf::Value mixed;
    auto* values = mixed.mutable_list_value();
    values->add_values()->set_number_value(1.5);
    (*values->add_values()->mutable_struct_value()->mutable_fields())["k"].set_bool_value(true);
    values->add_values()->mutable_list_value()->add_values()->set_string_value("inner");
    values->add_values()->set_null_value(google::protobuf::NULL_VALUE);
    values->add_values()->set_string_value("last");
    samples.push_back(mixed);
  }
  google::protobuf::Value text;
  text.set_string_value("Reading for 5s");
  samples.push_back(text);
  google::protobuf::Value null;
  null.set_null_value(google::protobuf::NULL_VALUE);
  samples.push_back(null);

  for (std::size_t i = 0; i < samples.size(); ++i) {
    api::ValueUpdated update;
    update.set_timestamp(1'700'000'000'000 + static_cast<std::int64_t>(i));
    *update.mutable_value() = samples[i];
    const std::string encoded = update.SerializeAsString();
    const std::optional<ValueView> view = ReadValueUpdated(encoded);
    const std::string where = "sample " + std::to_string(i) + ": ";
    if (!view) return where + "not read";
    const google::protobuf::Value& value = samples[i];
    if (value.has_list_value()) {
      if (view->kind != ValueKind::List) return where + "not seen as a list";
      const std::optional<ListSummary> summary = SummariseList(view->bytes);
      if (!summary) return where + "list not read";
      const auto& values = value.list_value().values();
      if (summary->count != static_cast<std::size_t>(values.size())) {
        return where + "counted " + std::to_string(summary->count) + " entries, protobuf has " +
               std::to_string(values.size());
      }
      const std::string expected_last =
          values.empty() ? "" : values[values.size() - 1].string_value();
      if (summary->last != expected_last) return where + "wrong last entry";
    } else if (value.has_string_value()) {
      if (view->kind != ValueKind::String || view->bytes != value.string_value()) {
        return where + "wrong text";
      }
    } else if (view->kind != ValueKind::Null) {
      return where + "null not seen";
    }
  }
  api::ValueUpdated empty;
  empty.set_timestamp(1);
  const std::optional<ValueView> absent = ReadValueUpdated(empty.SerializeAsString());
  if (!absent || absent->kind != ValueKind::Absent) return "a ValueUpdated without value";
  if (ReadValueUpdated(std::string("\x12\x05\x1a", 3))) return "truncated bytes were accepted";
  return {};
}

}  // namespace rfid_agent::bench
