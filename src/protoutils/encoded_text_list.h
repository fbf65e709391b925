#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "protoutils/encoded_list.h"

namespace rfid_agent::protoutils {

// A list of texts that only grows, kept in its wire form: the entries of a
// google.protobuf.ListValue, back to back. Reporting the first n entries then costs one copy of
// their bytes, however often the list is reported, instead of a value tree built, encoded and
// destroyed per report.
//
// A list may be given a capacity: the most bytes its entries may take in wire form, so that a
// message carrying it stays within what its receiver takes.
//
// Thread-safe: one thread may append while others encode. The bytes live in chunks that never
// move, so an encoding copies them without holding up the appending thread.
class EncodedTextList final : public EncodedList {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  explicit EncodedTextList(std::size_t capacity = kUnlimited) : capacity_(capacity) {}

  // Appends a text (repaired to valid UTF-8 if need be); returns the new number of entries.
  // A text whose entry would take the list's encoding past its capacity is refused: the list
  // stays as it was and the result is empty. Amortised constant time: no work grows with the
  // list.
  std::optional<std::size_t> Append(std::string_view text);
  std::size_t Size() const override;
  // The bytes of all entries in wire form: the content of the ListValue; never above Capacity().
  std::size_t EncodedSize() const;
  std::size_t Capacity() const { return capacity_; }

  // The encoding of api.ValueUpdated {timestamp, Value {list_value: the first count entries}},
  // byte for byte what protobuf writes for the same message. count is capped at Size().
  std::string EncodeValueUpdated(std::int64_t timestamp, std::size_t count) const override;

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::size_t start = 0;  // offset of bytes[0] in the whole list
    std::size_t size = 0;   // written; only the last chunk still grows
  };

  const std::size_t capacity_;
  mutable common::Mutex mutex_;
  std::vector<Chunk> chunks_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::size_t> ends_ ABSL_GUARDED_BY(mutex_);  // ends_[i] is where entry i ends
};

}  // namespace rfid_agent::protoutils
