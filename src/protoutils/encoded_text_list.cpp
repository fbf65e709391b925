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

// Entries written into one chunk; an entry never spans two.
constexpr std::size_t kChunkSize = 64 * 1024;

// The bytes of one entry: a Value holding the text, as a ListValue.values field.
std::size_t EntrySize(std::string_view text) {
  const std::size_t valueSize = 1 + VarintSize(text.size()) + text.size();
  return 1 + VarintSize(valueSize) + valueSize;
}

char* WriteVarint(char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

void WriteEntry(char* out, std::string_view text) {
  const std::size_t valueSize = 1 + VarintSize(text.size()) + text.size();
  *out++ = kListValueValues;
  out = WriteVarint(out, valueSize);
  *out++ = kValueStringValue;
  out = WriteVarint(out, text.size());
  std::copy(text.begin(), text.end(), out);
}

}  // namespace

std::size_t EncodedTextList::Append(std::string_view text) {
  std::string repaired;
  if (!IsAscii(text)) {
    repaired = ValidUtf8(text);
    text = repaired;
  }
  const std::size_t size = EntrySize(text);
  const common::MutexLock lock(mutex_);
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().size < size) {
    const std::size_t start = chunks_.empty() ? 0 : chunks_.back().start + chunks_.back().size;
    const std::size_t capacity = std::max(kChunkSize, size);
    chunks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), capacity, start, 0});
  }
  Chunk& chunk = chunks_.back();
  WriteEntry(chunk.bytes.get() + chunk.size, text);
  chunk.size += size;
  ends_.push_back(chunk.start + chunk.size);
  return ends_.size();
}

std::size_t EncodedTextList::Size() const {
  const common::MutexLock lock(mutex_);
  return ends_.size();
}

std::string EncodedTextList::EncodeValueUpdated(std::int64_t timestamp, std::size_t count) const {
  // Under the lock only: where the first count entries lie. Those bytes are final and their
  // chunks never move, so they are copied after the lock is released.
  struct Span {
    const char* bytes;
    std::size_t size;
  };
  std::vector<Span> spans;
  std::size_t listSize = 0;
  {
    const common::MutexLock lock(mutex_);
    count = std::min(count, ends_.size());
    listSize = count == 0 ? 0 : ends_[count - 1];
    for (const Chunk& chunk : chunks_) {
      if (chunk.start >= listSize) break;
      spans.push_back({chunk.bytes.get(), std::min(chunk.size, listSize - chunk.start)});
    }
  }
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
  for (const Span& span : spans)
    out.append(span.bytes, span.size);
  return out;
}

}  // namespace rfid_agent::protoutils
