/*
 * Turns reader requests into answers from state held in memory. Handle decodes a command body,
 * reads or changes the settings or a tag's memory under a single mutex, and returns a state and
 * body that EncodeFrame can wrap into a packet. Tags come from a fixed list or from a scripted
 * field, which is brought up to the present before it is searched. The Locked helpers rely on
 * their caller already holding the mutex. User memory is keyed by EPC text, so it outlasts a tag's
 * absence from the field.
 */
#include "reader_sim/reader_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "reader_sim/field.h"

namespace rfid_agent::reader_sim {
namespace {

using payloads::ErrorCode;

// The body is the error code alone; success uses the same one-byte form with ErrNone.
ReaderState::Answer ErrorAnswer(State state, ErrorCode code) {
  return {state, Bytes{static_cast<std::uint8_t>(code)}};
}

ReaderState::Answer Done() {
  return ErrorAnswer(State::StateOk, ErrorCode::ErrNone);
}

// A memory request body: the stretch of memory, its data (writes) and the optional filter.
struct MemoryRequest {
  payloads::Content content;
  std::optional<payloads::Filter> filter;
};

// Layout: bank, address, length, then the data for writes, then an optional filter with the same
// three-byte head. For the write 03 00 02 AA BB 01 04 01 E2, the data is AA BB, the filter head
// starts at offset 5 and its data is E2. The bank bytes are cast unchecked, so callers validate
// the content afterwards.
bool ParseMemoryRequest(ByteView body, bool with_data, MemoryRequest& request) {
  if (body.size() < 3) return false;
  request.content.Bank = static_cast<payloads::Bank>(body[0]);
  request.content.Address = body[1];
  request.content.Length = body[2];
  std::size_t offset = 3;
  if (with_data) {
    if (body.size() - offset < request.content.Length) return false;
    request.content.Data.assign(body.begin() + 3, body.begin() + 3 + request.content.Length);
    offset += request.content.Length;
  }
  // One or two leftover bytes cannot form a filter head and leave the request unfiltered.
  if (body.size() - offset >= 3) {
    payloads::Filter filter;
    filter.Bank = static_cast<payloads::Bank>(body[offset]);
    filter.Address = body[offset + 1];
    filter.Length = body[offset + 2];
    offset += 3;
    // A filter that announces more bytes than the body holds is cut to those present, so matching
    // goes by Data.size(), not Length.
    const std::size_t size = std::min<std::size_t>(filter.Length, body.size() - offset);
    filter.Data.assign(body.begin() + static_cast<std::ptrdiff_t>(offset),
                       body.begin() + static_cast<std::ptrdiff_t>(offset + size));
    request.filter = std::move(filter);
  }
  return true;
}

}  // namespace

// High nibble first, in upper case. This exact spelling is the key into memory_.
std::string SimTag::EpcText() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : epc) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

bool ParseTag(const std::string& epc, SimTag& tag) {
  const common::Result<payloads::Filter> filter = payloads::NewEPCFilter(epc);
  // The size check must precede the copy, which has no bound of its own. On failure the tag is
  // untouched; on success only its EPC changes.
  if (!filter.ok() || filter->Data.size() != kEpcSize) return false;
  std::copy(filter->Data.begin(), filter->Data.end(), tag.epc.begin());
  return true;
}

bool DbmToTenths(double dbm, std::int16_t& tenths) {
  // NaN would pass both range comparisons below and reach the cast.
  if (!std::isfinite(dbm)) return false;
  const double rounded = std::round(dbm * 10);
  // The range is tested after rounding: 3276.74 gives 32767 and fits, 3276.75 gives 32768 and is
  // refused.
  if (rounded < std::numeric_limits<std::int16_t>::min() ||
      rounded > std::numeric_limits<std::int16_t>::max()) {
    return false;
  }
  tenths = static_cast<std::int16_t>(rounded);
  return true;
}

Bytes EncodeFrame(Command command, State state, ByteView body) {
  Bytes frame;
  frame.reserve(body.size() + 7);
  for (const std::uint8_t byte :
       {std::uint8_t{0x00}, std::uint8_t{0x00}, rfid::protocol::protocolId, std::uint8_t{0x00},
        static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(state)}) {
    frame.push_back(byte);
  }
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(rfid::protocol::PacketEOF);
  // The length counts the whole frame, end byte included: a 17-byte tag body gives 24. One byte
  // can express this for bodies of up to 248 bytes.
  frame[3] = static_cast<std::uint8_t>(frame.size());
  return frame;
}

Bytes TagBody(const SimTag& tag) {
  Bytes body;
  body.reserve(17);
  body.push_back(0x00);
  body.push_back(static_cast<std::uint8_t>(tag.pc >> 8));
  body.push_back(static_cast<std::uint8_t>(tag.pc));
  body.insert(body.end(), tag.epc.begin(), tag.epc.end());
  // Going through the unsigned type keeps the two's complement bits for the high-byte-first split:
  // -553 becomes FD D7.
  const auto rssi = static_cast<std::uint16_t>(tag.rssi);
  body.push_back(static_cast<std::uint8_t>(rssi >> 8));
  body.push_back(static_cast<std::uint8_t>(rssi));
  return body;
}

ReaderState::ReaderState(std::vector<SimTag> tags) : tags_(std::move(tags)) {
  power_.Rx = 20;
  power_.Tx = 26;
}

// Members are initialised in declaration order, so tags_ must stay declared before field_: it
// reads the timeline that field_ then moves from. The pointer must not be null.
ReaderState::ReaderState(std::shared_ptr<const FieldTimeline> field)
    : tags_(field->Tags()), field_(std::make_unique<FieldView>(std::move(field))) {
  power_.Rx = 20;
  power_.Tx = 26;
}

// Defined here because the header only forward-declares FieldView, and destroying the unique_ptr
// needs the complete type.
ReaderState::~ReaderState() = default;

void ReaderState::StartField(std::chrono::steady_clock::time_point start) {
  const common::MutexLock lock(mutex_);
  field_start_ = start;
}

// Does nothing for a fixed population, or until StartField has set time zero.
void ReaderState::advanceFieldLocked() {
  if (field_ && field_start_) field_->AdvanceTo(std::chrono::steady_clock::now() - *field_start_);
}

ReaderState::Answer ReaderState::Handle(Command command, ByteView body) {
  const common::MutexLock lock(mutex_);
  switch (command) {
    case Command::SetPower: {
      payloads::Power power;
      // Decoded into a local first, so a refused request leaves the current power in place.
      if (power.UnmarshalBinary(body) || !payloads::IsValid(power.Rx) ||
          !payloads::IsValid(power.Tx)) {
        return ErrorAnswer(State::StateError, ErrorCode::ErrSetParameterFailed);
      }
      power_ = power;
      return Done();
    }
    case Command::GetPower:
      return {State::StateOk, Bytes{0x00, power_.Rx, power_.Tx}};
    case Command::GetTag:
      return readMemoryLocked(body);
    case Command::SetTag:
      return writeMemoryLocked(body);
    case Command::SetRegion: {
      payloads::Region region;
      if (region.UnmarshalBinary(body)) {
        return ErrorAnswer(State::StateError, ErrorCode::ErrSetParameterFailed);
      }
      region_ = region.Code;
      return Done();
    }
    case Command::GetRegion:
      return {State::StateOk, Bytes{static_cast<std::uint8_t>(region_)}};
    case Command::SetFrequency: {
      payloads::Frequencies frequencies;
      // Refusing an empty list keeps frequencies_ non-empty, as it starts with defaults.
      if (frequencies.UnmarshalBinary(body) || frequencies.List.empty()) {
        return ErrorAnswer(State::StateError, ErrorCode::ErrSetParameterFailed);
      }
      frequencies_ = frequencies.List;
      return Done();
    }
    case Command::GetFrequency: {
      payloads::Frequencies frequencies;
      frequencies.AddFrequency(frequencies_);
      common::Result<Bytes> encoded = frequencies.MarshalBinary();
      if (!encoded.ok()) return {State::StateOk, Bytes{0x00}};
      return {State::StateOk, std::move(encoded).value()};
    }
    case Command::SearchSingle: {
      if (field_) {
        // Advance first, so that the emptiness check and Next see the same moment.
        advanceFieldLocked();
        if (field_->Empty()) return ErrorAnswer(State::StateError, ErrorCode::ErrReadFailure);
        return {State::StateOk, TagBody(field_->Next())};
      }
      if (tags_.empty()) return ErrorAnswer(State::StateError, ErrorCode::ErrReadFailure);
      // Successive searches take turns: three tags answer as 0, 1, 2, 0. The counter is shared by
      // all connections, and the check above keeps the modulus from being zero.
      const SimTag& tag = tags_[next_single_++ % tags_.size()];
      return {State::StateOk, TagBody(tag)};
    }
    case Command::SearchStop:
      return Done();
    case Command::SearchContinuousMode:
      if (body.empty() || body[0] > 1) {
        return ErrorAnswer(State::StateError, ErrorCode::ErrSetParameterFailed);
      }
      mode_ = static_cast<payloads::Mode>(body[0]);
      return Done();
    case Command::SearchContinuous:
      // Answered by the tag stream of the connection.
      return Done();
  }
  return ErrorAnswer(State::StateError, ErrorCode::ErrCommandError);
}

// The result points into tags_ or the field view, so use it before releasing the mutex or
// advancing the field again.
const SimTag* ReaderState::selectLocked(const std::optional<payloads::Filter>& filter) {
  advanceFieldLocked();
  const auto select = [&filter](const auto& tags) -> const SimTag* {
    if (tags.empty()) return nullptr;
    if (!filter || filter->Data.empty()) return &tags.front();
    // The EPC starts at byte 4 of the EPC bank, after the stored CRC and PC words.
    if (filter->Bank != payloads::Bank::BankEPC || filter->Address < 4) return nullptr;
    const std::size_t from = filter->Address - 4u;
    // Keeps the comparison inside the EPC: address 14 with two bytes covers bytes 10 and 11, a
    // third would run past the end.
    if (from + filter->Data.size() > kEpcSize) return nullptr;
    for (const SimTag& tag : tags) {
      if (std::equal(filter->Data.begin(), filter->Data.end(), tag.epc.begin() + from)) {
        return &tag;
      }
    }
    return nullptr;
  };
  return field_ ? select(field_->Tags()) : select(tags_);
}

// Builds a 64-byte image of the requested bank, then cuts the requested stretch out of it behind
// an echo of bank, address and length.
ReaderState::Answer ReaderState::readMemoryLocked(ByteView body) {
  MemoryRequest request;
  if (!ParseMemoryRequest(body, false, request) || request.content.Validate()) {
    return ErrorAnswer(State::StateError, ErrorCode::ErrCommandError);
  }
  const SimTag* tag = selectLocked(request.filter);
  if (!tag) return ErrorAnswer(State::StateError, ErrorCode::ErrReadFailure);
  Bytes bank(kUserMemorySize, 0x00);
  switch (request.content.Bank) {
    case payloads::Bank::BankUSER:
      // A lookup without insertion: a tag with no stored memory reads as zeros.
      if (const auto stored = memory_.find(tag->EpcText()); stored != memory_.end()) {
        bank = stored->second;
      }
      break;
    case payloads::Bank::BankEPC:
      bank[2] = static_cast<std::uint8_t>(tag->pc >> 8);
      bank[3] = static_cast<std::uint8_t>(tag->pc);
      std::copy(tag->epc.begin(), tag->epc.end(), bank.begin() + 4);
      break;
    default:
      bank[0] = 0xE2;
      std::copy(tag->epc.begin(), tag->epc.end(), bank.begin() + 4);
      break;
  }
  const std::size_t from = request.content.Address;
  const std::size_t size = request.content.Length;
  // Address 60 with length 4 just fits; length 5 is refused.
  if (from + size > bank.size()) return ErrorAnswer(State::StateError, ErrorCode::ErrReadFailure);
  Bytes answer{static_cast<std::uint8_t>(request.content.Bank), request.content.Address,
               request.content.Length};
  answer.insert(answer.end(), bank.begin() + static_cast<std::ptrdiff_t>(from),
                bank.begin() + static_cast<std::ptrdiff_t>(from + size));
  return {State::StateOk, std::move(answer)};
}

ReaderState::Answer ReaderState::writeMemoryLocked(ByteView body) {
  MemoryRequest request;
  if (!ParseMemoryRequest(body, true, request) || request.content.Validate() ||
      request.content.Bank != payloads::Bank::BankUSER) {
    return ErrorAnswer(State::StateError, ErrorCode::ErrCommandError);
  }
  const SimTag* tag = selectLocked(request.filter);
  if (!tag) return ErrorAnswer(State::StateError, ErrorCode::ErrWriteFailure);
  const std::size_t from = request.content.Address;
  // Checked before memory_ is indexed, so a refused write creates no entry.
  if (from + request.content.Data.size() > kUserMemorySize) {
    return ErrorAnswer(State::StateError, ErrorCode::ErrWriteFailure);
  }
  Bytes& bank = memory_[tag->EpcText()];
  // Fills a new entry with zeros. Stored banks already have this size, so bytes outside the
  // written stretch survive.
  bank.resize(kUserMemorySize, 0x00);
  std::copy(request.content.Data.begin(), request.content.Data.end(),
            bank.begin() + static_cast<std::ptrdiff_t>(from));
  return Done();
}

std::vector<SimTag> ReaderState::Tags() const {
  const common::MutexLock lock(mutex_);
  return tags_;
}

payloads::Power ReaderState::Power() const {
  const common::MutexLock lock(mutex_);
  return power_;
}

payloads::RegionCode ReaderState::Region() const {
  const common::MutexLock lock(mutex_);
  return region_;
}

std::vector<float> ReaderState::Frequencies() const {
  const common::MutexLock lock(mutex_);
  return frequencies_;
}

payloads::Mode ReaderState::SearchMode() const {
  const common::MutexLock lock(mutex_);
  return mode_;
}

// The key must match EpcText exactly, upper case included; an unknown EPC gives a zeroed bank.
Bytes ReaderState::UserMemory(const std::string& epc) const {
  const common::MutexLock lock(mutex_);
  const auto stored = memory_.find(epc);
  return stored == memory_.end() ? Bytes(kUserMemorySize, 0x00) : stored->second;
}

// Replaces the whole bank, unlike a write request: 10 bytes leave 54 zeros behind them, and input
// beyond 64 bytes is dropped.
void ReaderState::SetUserMemory(const std::string& epc, const Bytes& data) {
  const common::MutexLock lock(mutex_);
  Bytes& bank = memory_[epc];
  bank.assign(kUserMemorySize, 0x00);
  std::copy_n(data.begin(), std::min(data.size(), bank.size()), bank.begin());
}

}  // namespace rfid_agent::reader_sim
