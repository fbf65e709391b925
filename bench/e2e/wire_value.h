#pragma once

// Reads the few things the benchmark needs from an encoded api.ValueUpdated (as carried in
// Delta.value and Trigger.value) straight from its wire bytes. "scan" lists hold thousands of
// entries and arrive thousands of times; building a google.protobuf.Value tree for each would
// make the gateway double slower than the agent it measures.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rfid_agent::bench {

enum class ValueKind { Absent, Null, Number, String, Bool, Struct, List };

// The value inside a ValueUpdated: its kind and, for String and List, the bytes of the text or
// of the encoded ListValue. Views into the bytes given.
struct ValueView {
  ValueKind kind = ValueKind::Absent;
  std::string_view bytes;
  double number = 0;  // for Number
};

// Nothing when the bytes are no well-formed ValueUpdated.
std::optional<ValueView> ReadValueUpdated(std::string_view encoded);

// The entries of an encoded ListValue: how many, the last one's text ("" when the last entry
// is no string) and, when asked for, the texts of the entries from index keep_from on (an
// inventory list only grows at its end, so its new entries are the tail). Nothing when
// malformed.
struct ListSummary {
  std::size_t count = 0;
  std::string_view last;
  std::vector<std::string_view> tail;
};
std::optional<ListSummary> SummariseList(std::string_view encoded_list,
                                         std::optional<std::size_t> keep_from = std::nullopt);

// An encoded "records" list: one struct per EPC, each with an "epc" text and a "reads" number.
// How many entries, and their reads added up. Nothing when malformed or when an entry is not
// such a struct.
struct RecordsSummary {
  std::size_t count = 0;
  std::uint64_t reads = 0;
};
std::optional<RecordsSummary> SummariseRecords(std::string_view encoded_list);

// Compares the readers above with protobuf's own encoding of a few values; an empty text when
// they agree, else what differs. Run once at start so a mistake fails loudly.
std::string CheckWireReaders();

}  // namespace rfid_agent::bench
