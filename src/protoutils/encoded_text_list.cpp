/*
 * Keeps a growing list of texts already encoded as protobuf list entries, so that a report is a
 * short header plus a copy of bytes. Append computes an entry's exact size, checks it against the
 * capacity and writes it at the end of the last chunk, recording in ends_ where it stops.
 * EncodeValueUpdated uses ends_ to find how many bytes the first count entries take, then copies
 * that prefix behind a header built by hand. The mutex guards the chunk table and ends_.
 */
#include "protoutils/encoded_text_list.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common.pb.h"
#include "protoutils/text.h"

namespace rfid_agent::protoutils {
namespace {

using google::protobuf::io::CodedOutputStream;

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kLengthDelimited = 2;

// The wire type takes the low three bits: Value.list_value, field 6 and length-delimited, gives 6
// << 3 | 2 = 50.
constexpr std::uint32_t Tag(int field, std::uint32_t wireType) {
  return static_cast<std::uint32_t>(field) << 3 | wireType;
}

// The fields written here, each tag a single byte.
constexpr std::uint32_t kValueUpdatedTimestamp =
    Tag(api::ValueUpdated::kTimestampFieldNumber, kVarint);
constexpr std::uint32_t kValueUpdatedValue =
    Tag(api::ValueUpdated::kValueFieldNumber, kLengthDelimited);
constexpr std::uint32_t kValueListValue =
    Tag(google::protobuf::Value::kListValueFieldNumber, kLengthDelimited);
constexpr std::uint32_t kListValueValues =
    Tag(google::protobuf::ListValue::kValuesFieldNumber, kLengthDelimited);
constexpr std::uint32_t kValueStringValue =
    Tag(google::protobuf::Value::kStringValueFieldNumber, kLengthDelimited);
// FieldSize counts one byte per tag, which holds only while each tag fits a single varint byte.
static_assert(std::max({kValueUpdatedTimestamp, kValueUpdatedValue, kValueListValue,
                        kListValueValues, kValueStringValue}) < 0x80);

// Pure ASCII is already valid UTF-8, so such texts skip the repair and its copy.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// Entries written into one chunk; an entry never spans two.
constexpr std::size_t kChunkSize = 64 * 1024;

// A length-delimited field's bytes: its one-byte tag, the length, the content.
std::size_t FieldSize(std::size_t contentSize) {
  return 1 + CodedOutputStream::VarintSize64(contentSize) + contentSize;
}

std::uint8_t* WriteFieldHeader(std::uint32_t tag, std::size_t contentSize, std::uint8_t* out) {
  out = CodedOutputStream::WriteTagToArray(tag, out);
  return CodedOutputStream::WriteVarint64ToArray(contentSize, out);
}

// One entry: a Value holding the text, as a ListValue.values field.
void WriteEntry(std::string_view text, std::uint8_t* out) {
  // The outer length covers the whole inner field, header included. A text of 24 bytes makes an
  // inner field of 1 + 1 + 24 = 26 bytes and an entry of 1 + 1 + 26 = 28.
  out = WriteFieldHeader(kListValueValues, FieldSize(text.size()), out);
  out = WriteFieldHeader(kValueStringValue, text.size(), out);
  std::memcpy(out, text.data(), text.size());
}

}  // namespace

std::optional<std::size_t> EncodedTextList::Append(std::string_view text) {
  std::string repaired;
  if (!IsAscii(text)) {
    repaired = ValidUtf8(text);
    text = repaired;
  }
  // Measured after the repair, which may change the length; the same size is later used for the
  // capacity check and to advance the chunk.
  const std::size_t size = FieldSize(FieldSize(text.size()));
  const common::MutexLock lock(mutex_);
  const std::size_t encoded = ends_.empty() ? 0 : ends_.back();
  // Subtracting keeps the test free of overflow: encoded never exceeds capacity_, whereas encoded
  // + size could wrap. Nothing has been changed yet when a text is refused.
  if (size > capacity_ - encoded) return std::nullopt;
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().size < size) {
    // The new chunk starts where the written bytes of the last one end, not at its capacity, so
    // offsets in the list stay contiguous although the old chunk's tail is left unused.
    const std::size_t start = chunks_.empty() ? 0 : chunks_.back().start + chunks_.back().size;
    // An entry larger than kChunkSize gets a chunk of exactly its own size.
    const std::size_t capacity = std::max(kChunkSize, size);
    chunks_.push_back(
        {std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity, start, 0});
  }
  Chunk& chunk = chunks_.back();
  WriteEntry(text, chunk.bytes.get() + chunk.size);
  chunk.size += size;
  ends_.push_back(chunk.start + chunk.size);
  return ends_.size();
}

std::size_t EncodedTextList::Size() const {
  const common::MutexLock lock(mutex_);
  return ends_.size();
}

std::size_t EncodedTextList::EncodedSize() const {
  const common::MutexLock lock(mutex_);
  return ends_.empty() ? 0 : ends_.back();
}

std::string EncodedTextList::EncodeValueUpdated(std::int64_t timestamp, std::size_t count) const {
  // Under the lock only: where the first count entries lie. Those bytes are final and their
  // chunks never move, so they are copied after the lock is released.
  struct Span {
    const std::uint8_t* bytes;
    std::size_t size;
  };
  std::vector<Span> spans;
  std::size_t listSize = 0;
  {
    const common::MutexLock lock(mutex_);
    count = std::min(count, ends_.size());
    listSize = count == 0 ? 0 : ends_[count - 1];
    for (const Chunk& chunk : chunks_) {
      // Chunks are in offset order, so the first one at or past listSize ends the search. With
      // chunks of 100 and 80 bytes and a listSize of 130, the spans are 100 and 30 bytes.
      if (chunk.start >= listSize) break;
      spans.push_back({chunk.bytes.get(), std::min(chunk.size, listSize - chunk.start)});
    }
  }

  // Three tags and three varints of at most ten bytes each.
  std::array<std::uint8_t, 33> header{};
  std::uint8_t* end = header.data();
  // proto3 leaves a zero scalar out.
  if (timestamp != 0) {
    end = CodedOutputStream::WriteTagToArray(kValueUpdatedTimestamp, end);
    // A negative timestamp becomes a large unsigned number and takes the full ten bytes, as
    // protobuf encodes a negative int64.
    end = CodedOutputStream::WriteVarint64ToArray(static_cast<std::uint64_t>(timestamp), end);
  }
  // Outer lengths come first on the wire, so they are computed from listSize. With no entries the
  // list_value field is still written with length 0, giving an empty list rather than an unset
  // value.
  end = WriteFieldHeader(kValueUpdatedValue, FieldSize(listSize), end);
  end = WriteFieldHeader(kValueListValue, listSize, end);

  const auto headerSize = static_cast<std::size_t>(end - header.data());
  std::string out;
  out.reserve(headerSize + listSize);
  out.append(reinterpret_cast<const char*>(header.data()), headerSize);
  for (const Span& span : spans)
    out.append(reinterpret_cast<const char*>(span.bytes), span.size);
  return out;
}

}  // namespace rfid_agent::protoutils
