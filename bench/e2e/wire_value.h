#pragma once

// Reads the few things the benchmark needs from an encoded api.ValueUpdated (as carried in
// Delta.value and Trigger.value) straight from its wire bytes. "scan" lists hold thousands of
// entries and arrive thousands of times; building a google.protobuf.Value tree for each would
// make the gateway double slower than the agent it measures.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rfid_agent::bench {

enum class ValueKind { Absent, Null, Number, String, Bool, Struct, List };

// The value inside a ValueUpdated: its kind and, for String and List, the bytes of the text or
// of the encoded ListValue. Views into the bytes given.
struct ValueView {
  ValueKind kind = ValueKind::Absent;
  std::string_view bytes;
};

// Nothing when the bytes are no well-formed ValueUpdated.
std::optional<ValueView> ReadValueUpdated(std::string_view encoded);

// The entries of an encoded ListValue: how many, and the last one's text ("" when the last
// entry is no string). Nothing when malformed.
struct ListSummary {
  std::size_t count = 0;
  std::string_view last;
};
std::optional<ListSummary> SummariseList(std::string_view encoded_list);

// Compares the readers above with protobuf's own encoding of a few values; an empty text when
// they agree, else what differs. Run once at start so a mistake fails loudly.
std::string CheckWireReaders();

}  // namespace rfid_agent::bench
