/*
 * Reads encoded protobuf updates straight from their bytes, counting and summing list entries
 * without building message objects. ReadValueUpdated finds the value and its kind; for a list, its
 * bytes then go to SummariseList or SummariseRecords, and all of them walk fields with the same
 * FieldReader. Malformed bytes give nullopt, while a value that was never set gives the kind
 * Absent. The views returned point into the caller's buffer, which must outlive them.
 * CheckWireReaders compares the readers with what protobuf itself encodes and returns an empty
 * string when they agree.
 */
#include "e2e/wire_value.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common.pb.h"

namespace rfid_agent::bench {
namespace {

// Wire types of the protobuf encoding.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

using ProtoValue = google::protobuf::Value;

// One Field is reused throughout a loop: Next clears bytes and value, so nothing carries over from
// the field before.
struct Field {
  int number = 0;
  std::uint32_t type = 0;
  std::string_view bytes;   // the content of a length-delimited field
  std::uint64_t value = 0;  // a varint's or a fixed64's bits
};

// Walks the fields of one encoded message, front to back.
class FieldReader {
 public:
  // The stream takes an int length, so longer input is replaced by an empty view and tooLong_ is
  // set. Done then stays false and Next fails at once, which callers report as nullopt rather than
  // as an empty message.
  explicit FieldReader(std::string_view bytes)
      : bytes_(bytes.size() <= std::numeric_limits<int>::max() ? bytes : std::string_view()),
        tooLong_(bytes_.size() != bytes.size()),
        input_(reinterpret_cast<const std::uint8_t*>(bytes_.data()),
               static_cast<int>(bytes_.size())) {}

  // Compares positions instead of waiting for a zero tag, because ReadTagNoLastTag returns 0 both
  // at the end and for a tag it cannot read.
  bool Done() const {
    return !tooLong_ && static_cast<std::size_t>(input_.CurrentPosition()) == bytes_.size();
  }

  // The next field; false when the bytes end inside it or it has a wire type we do not expect.
  bool Next(Field& field) {
    const std::uint32_t tag = input_.ReadTagNoLastTag();
    if (tag == 0) return false;
    // The low three bits are the wire type and the rest is the field number: a tag of 18 is field
    // 2, length-delimited.
    field.number = static_cast<int>(tag >> 3);
    field.type = tag & 7;
    field.bytes = {};
    field.value = 0;
    std::uint64_t value = 0;
    switch (field.type) {
      case kVarint:
        return input_.ReadVarint64(&field.value);
      case kFixed64:
        return input_.ReadLittleEndian64(&field.value);
      // Stepped over without keeping the bits, so value stays 0.
      case kFixed32:
        return input_.Skip(4);
      case kLengthDelimited: {
        if (!input_.ReadVarint64(&value)) return false;
        const auto start = static_cast<std::size_t>(input_.CurrentPosition());
        // Checked against what is left before the substr, which would silently clip, and before
        // the cast to int: with 3 bytes in all and start at 2, a length of 5 exceeds the 1 left.
        if (value > bytes_.size() - start) return false;
        field.bytes = bytes_.substr(start, value);
        return input_.Skip(static_cast<int>(value));
      }
      default:
        return false;  // groups are not used by these messages
    }
  }

 private:
  // Declared before input_, which is built over it; members are initialised in this order.
  std::string_view bytes_;
  bool tooLong_;  // more than protobuf reads in one message
  google::protobuf::io::CodedInputStream input_;
};

// The kind and content of an encoded google.protobuf.Value; the last member set wins, as in
// protobuf's own parser for a oneof.
std::optional<ValueView> ReadValue(std::string_view encoded) {
  // Empty input is a valid Value with no member set, so it ends as Absent.
  ValueView view{ValueKind::Absent, {}};
  FieldReader reader(encoded);
  Field field;
  while (!reader.Done()) {
    if (!reader.Next(field)) return std::nullopt;
    switch (field.number) {
      case ProtoValue::kNullValueFieldNumber:
        view = {ValueKind::Null, {}};
        break;
      case ProtoValue::kNumberValueFieldNumber:
        view = {ValueKind::Number, {}};
        // field.value holds the double's bit pattern; memcpy reinterprets it, where an assignment
        // would convert the integer.
        if (field.type == kFixed64) std::memcpy(&view.number, &field.value, sizeof view.number);
        break;
      case ProtoValue::kStringValueFieldNumber:
        view = {ValueKind::String, field.bytes};
        break;
      case ProtoValue::kBoolValueFieldNumber:
        view = {ValueKind::Bool, {}};
        break;
      case ProtoValue::kStructValueFieldNumber:
        view = {ValueKind::Struct, field.bytes};
        break;
      case ProtoValue::kListValueFieldNumber:
        view = {ValueKind::List, field.bytes};
        break;
      default:
        // Unknown fields are passed over and leave the kind found so far.
        break;
    }
  }
  return view;
}

}  // namespace

std::optional<ValueView> ReadValueUpdated(std::string_view encoded) {
  // Kept when the value field never appears, which tells an unset value from the nullopt of
  // unreadable bytes.
  std::optional<ValueView> value = ValueView{};
  FieldReader reader(encoded);
  Field field;
  while (!reader.Done()) {
    if (!reader.Next(field)) return std::nullopt;
    if (field.number == api::ValueUpdated::kValueFieldNumber && field.type == kLengthDelimited) {
      value = ReadValue(field.bytes);
      if (!value) return std::nullopt;
    }
  }
  return value;
}

// Without keep_from only the last entry is decoded; the others are stepped over by their length
// and their content is not checked. With 5 entries and keep_from 2, count is 5 and tail holds
// entries 2, 3 and 4.
std::optional<ListSummary> SummariseList(std::string_view encoded_list,
                                         std::optional<std::size_t> keep_from) {
  ListSummary summary;
  std::string_view last_entry;
  FieldReader reader(encoded_list);
  Field field;
  while (!reader.Done()) {
    if (!reader.Next(field)) return std::nullopt;
    if (field.number != google::protobuf::ListValue::kValuesFieldNumber ||
        field.type != kLengthDelimited) {
      continue;
    }
    // count is still this entry's index here, as it is raised only below.
    if (keep_from && summary.count >= *keep_from) {
      const std::optional<ValueView> entry = ReadValue(field.bytes);
      if (!entry) return std::nullopt;
      // An entry of another kind gets an empty view, so that tail[k] remains entry keep_from + k.
      summary.tail.push_back(entry->kind == ValueKind::String ? entry->bytes : std::string_view());
    }
    ++summary.count;
    last_entry = field.bytes;
  }
  if (summary.count > 0) {
    // Which entry is last is known only after the loop, so it is decoded here, once; one that is
    // not text leaves summary.last untouched.
    const std::optional<ValueView> last = ReadValue(last_entry);
    if (!last) return std::nullopt;
    if (last->kind == ValueKind::String) summary.last = last->bytes;
  }
  return summary;
}

// All or nothing: one entry that is not a Struct with a text epc and a number of reads from zero
// up makes the whole list nullopt. A plain list of texts is therefore refused, while an empty list
// gives zero totals.
std::optional<RecordsSummary> SummariseRecords(std::string_view encoded_list) {
  RecordsSummary summary;
  FieldReader list(encoded_list);
  Field entry;
  while (!list.Done()) {
    if (!list.Next(entry)) return std::nullopt;
    if (entry.number != google::protobuf::ListValue::kValuesFieldNumber ||
        entry.type != kLengthDelimited) {
      continue;
    }
    const std::optional<ValueView> record = ReadValue(entry.bytes);
    if (!record || record->kind != ValueKind::Struct) return std::nullopt;
    // A Struct is a map: entries of a key (field 1) and a Value (field 2).
    bool epc = false;
    // Optional, so that a record with 0 reads is told apart from one without the key.
    std::optional<double> reads;
    FieldReader fields(record->bytes);
    Field pair;
    while (!fields.Done()) {
      if (!fields.Next(pair)) return std::nullopt;
      if (pair.number != 1 || pair.type != kLengthDelimited) continue;
      // Key and value are collected first and judged once the entry is done, so their order in the
      // bytes does not matter.
      std::string_view key;
      std::optional<ValueView> value;
      FieldReader parts(pair.bytes);
      Field part;
      while (!parts.Done()) {
        if (!parts.Next(part)) return std::nullopt;
        if (part.number == 1 && part.type == kLengthDelimited) key = part.bytes;
        if (part.number == 2 && part.type == kLengthDelimited) value = ReadValue(part.bytes);
      }
      // Empty both when field 2 is missing and when its Value could not be read.
      if (!value) return std::nullopt;
      if (key == "epc" && value->kind == ValueKind::String) epc = true;
      if (key == "reads" && value->kind == ValueKind::Number) reads = value->number;
    }
    if (!epc || !reads || *reads < 0) return std::nullopt;
    ++summary.count;
    // The cast drops any fraction: 2.9 adds 2.
    summary.reads += static_cast<std::uint64_t>(*reads);
  }
  return summary;
}

namespace {

// A records list of protobuf's own encoding read back: its entries and reads in all.
std::string CheckRecordsReader() {
  google::protobuf::Value list;
  list.mutable_list_value();
  std::uint64_t reads = 0;
  for (int i = 0; i < 40; ++i) {
    auto& fields =
        *list.mutable_list_value()->add_values()->mutable_struct_value()->mutable_fields();
    fields["epc"].set_string_value("E2000017221100000000" + std::to_string(1000 + i));
    fields["reads"].set_number_value(1 + i * 37);
    fields["rssi"].set_number_value(-55.5);
    fields["first_seen"].set_number_value(1'700'000'000'000.0 + i);
    fields["last_seen"].set_number_value(1'700'000'000'500.0 + i);
    // Record 0 has 1 read and record 39 has 1444, so the expected sum is 28900.
    reads += static_cast<std::uint64_t>(1 + i * 37);
  }
  api::ValueUpdated update;
  *update.mutable_value() = list;
  const std::string encoded = update.SerializeAsString();
  const std::optional<ValueView> view = ReadValueUpdated(encoded);
  if (!view || view->kind != ValueKind::List) return "records: not seen as a list";
  const std::optional<RecordsSummary> summary = SummariseRecords(view->bytes);
  if (!summary || summary->count != 40 || summary->reads != reads) return "records: wrong totals";
  // The counter-example: a good list, but its entry is text and not a Struct, so it must be
  // refused as records.
  google::protobuf::Value texts;
  texts.mutable_list_value()->add_values()->set_string_value("E200");
  *update.mutable_value() = texts;
  const std::string plain = update.SerializeAsString();
  const std::optional<ValueView> other = ReadValueUpdated(plain);
  if (!other || SummariseRecords(other->bytes)) return "records: a list of texts was taken";
  return {};
}

}  // namespace

std::string CheckWireReaders() {
  if (std::string records = CheckRecordsReader(); !records.empty()) return records;
  std::vector<google::protobuf::Value> samples;
  // Each entry takes 28 encoded bytes, so the lists are 0, 28, 84, 3640 and 140000 bytes long and
  // their length prefixes range from one to three bytes.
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
    // Gives each message a second field, which the reader has to step over to find the value.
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
      // Splits the list so that entries are both skipped and kept: 3 entries give 1 and a tail of
      // 2, while an empty list gives 0 and an empty tail.
      const std::size_t from = values.size() / 2;
      const std::optional<ListSummary> tail = SummariseList(view->bytes, from);
      if (!tail || tail->tail.size() != values.size() - from) return where + "wrong tail length";
      for (std::size_t k = 0; k < tail->tail.size(); ++k) {
        // For an entry that is not text, string_value() is empty, matching the empty view
        // SummariseList puts in its place.
        if (tail->tail[k] != values[static_cast<int>(from + k)].string_value()) {
          return where + "wrong tail entry " + std::to_string(from + k);
        }
      }
    } else if (value.has_string_value()) {
      if (view->kind != ValueKind::String || view->bytes != value.string_value()) {
        return where + "wrong text";
      }
    } else if (view->kind != ValueKind::Null) {
      // Samples are lists, one text and one null, so only the null gets this far.
      return where + "null not seen";
    }
  }
  api::ValueUpdated empty;
  empty.set_timestamp(1);
  // The encoded string is gone after this statement; only the kind, which the result holds itself,
  // is looked at afterwards.
  const std::optional<ValueView> absent = ReadValueUpdated(empty.SerializeAsString());
  if (!absent || absent->kind != ValueKind::Absent) return "a ValueUpdated without value";
  // The length announced here runs past the end of the bytes, so Next must fail and the result
  // must be nullopt, not Absent.
  if (ReadValueUpdated(std::string("\x12\x05\x1a", 3))) return "truncated bytes were accepted";
  return {};
}

}  // namespace rfid_agent::bench
