#include "protoutils/encoded_text_list.h"

#include <algorithm>

#include "protoutils/text.h"

namespace rfid_agent::protoutils {
namespace {

// Tags (field number << 3 | wire type) of the fields written here.
constexpr char kValueUpdatedTimestamp = 0x08;  // ValueUpdated.timestamp, varint
constexpr char kValueUpdatedValue = 0x12;      // ValueUpdated.value, length-delimited
constexpr char kValueListValue = 0x32;         // Value.list_value, length-delimited
constexpr char kListValueValues = 0x0A;        // ListValue.values, length-delimited
constexpr char kValueStringValue = 0x1A;       // Value.string_value, length-delimited

void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::size_t VarintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

void AppendEntry(std::string& out, std::string_view text) {
  // Each entry is a Value holding the text.
  const std::size_t valueSize = 1 + VarintSize(text.size()) + text.size();
  out.push_back(kListValueValues);
  AppendVarint(out, valueSize);
  out.push_back(kValueStringValue);
  AppendVarint(out, text.size());
  out.append(text);
}

}  // namespace

std::size_t EncodedTextList::Append(std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (IsAscii(text)) {
    AppendEntry(entries_, text);
  } else {
    AppendEntry(entries_, ValidUtf8(text));
  }
  ends_.push_back(entries_.size());
  return ends_.size();
}

std::size_t EncodedTextList::Size() const {
  const std::lock_guard lock(mutex_);
  return ends_.size();
}

std::string EncodedTextList::EncodeValueUpdated(std::int64_t timestamp, std::size_t count) const {
  const std::lock_guard lock(mutex_);
  count = std::min(count, ends_.size());
  const std::size_t listSize = count == 0 ? 0 : ends_[count - 1];
  const std::size_t valueSize = 1 + VarintSize(listSize) + listSize;

  std::string out;
  out.reserve(1 + 10 + 1 + VarintSize(valueSize) + valueSize);
  // proto3 leaves a zero scalar out.
  if (timestamp != 0) {
    out.push_back(kValueUpdatedTimestamp);
    AppendVarint(out, static_cast<std::uint64_t>(timestamp));
  }
  out.push_back(kValueUpdatedValue);
  AppendVarint(out, valueSize);
  out.push_back(kValueListValue);
  AppendVarint(out, listSize);
  out.append(entries_, 0, listSize);
  return out;
}

}  // namespace rfid_agent::protoutils
