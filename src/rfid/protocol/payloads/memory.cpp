/*
 * Builds, checks and decodes requests for a stretch of tag memory, with an optional filter that
 * picks the tag. ReadData or WriteData fills the record, MarshalBinary checks it again and writes
 * the stretch followed by the filter, and UnmarshalBinary replaces the stretch with the reader's
 * answer. Stretch and filter share the Content layout, so one validator and one append routine
 * serve both.
 */
#include "rfid/protocol/payloads/memory.h"

#include <cstdio>

#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::rfid::protocol::payloads {
namespace {

// Gives -1 for a character that is not a hex digit, which NewEPCFilter tests for.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 0x followed by at least two lower-case hex digits.
std::string HexByte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// 0x followed by two lower-case hex digits per byte.
std::string HexBytes(const Bytes& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  text.reserve(2 + 2 * data.size());
  for (const std::uint8_t byte : data) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// Writes the three header bytes, then the data if there is any. Empty data with a non-zero length
// is valid: that is how a read states how much it wants.
common::Error AppendContent(const Content& content, Bytes& body) {
  body.push_back(static_cast<std::uint8_t>(content.Bank));
  body.push_back(content.Address);
  body.push_back(content.Length);
  if (content.Data.empty()) return {};
  // A record whose data is shorter than its length cannot be sent as it claims.
  if (content.Data.size() < content.Length) return ErrInvalidPayload;
  // Exactly Length bytes are sent, even when Data holds more.
  body.insert(body.end(), content.Data.begin(), content.Data.begin() + content.Length);
  return {};
}

}  // namespace

bool IsValid(Bank bank) {
  // The enum can hold any byte, such as the default 0 or one cast from an answer, so the range is
  // tested on the number.
  const auto code = static_cast<std::uint8_t>(bank);
  return code >= 1 && code <= 3;
}

int MaxSize(Bank /*bank*/) {
  return maxDataLength;
}

std::string_view String(Bank bank) {
  switch (bank) {
    case Bank::BankEPC:
      return "EPC";
    case Bank::BankTID:
      return "TID";
    case Bank::BankUSER:
      return "USR";
  }
  return "Unknown";
}

common::Error Content::Validate() const {
  if (!IsValid(Bank)) return ErrInvalidBank;
  if (Address % 2 != 0) return ErrInvalidAddress;
  if (Length % 2 != 0) return ErrInvalidLength;
  // Length is known to be even here, so 32 passes and 34 is the first value refused.
  if (Length > MaxSize(Bank)) return ErrInvalidDataSize;
  return {};
}

// Two characters make one byte: "e20A" gives the data E2 0A and a length of 2. Empty text passes
// and gives a filter of length 0.
common::Result<Filter> NewEPCFilter(std::string_view epc) {
  if (epc.size() % 2 != 0) return ErrInvalidPayload;
  Bytes data;
  data.reserve(epc.size() / 2);
  for (std::size_t i = 0; i < epc.size(); i += 2) {
    const int high = HexDigit(epc[i]);
    const int low = HexDigit(epc[i + 1]);
    if (high < 0 || low < 0) return ErrInvalidPayload;
    data.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  // The length travels in one byte; a longer EPC would wrap into a short (or empty) filter
  // that selects the wrong tags.
  if (data.size() > 0xFF) return ErrInvalidPayload;
  Filter filter;
  filter.Bank = Bank::BankEPC;
  filter.Address = 4;
  // Must be read before the next statement moves the data away.
  filter.Length = static_cast<std::uint8_t>(data.size());
  filter.Data = std::move(data);
  return filter;
}

common::Error Memory::ReadData(const Content& content,
                               const std::optional<payloads::Filter>& filter) {
  // Both the stretch and the filter are checked before either is stored, which is what leaves the
  // record unchanged on failure.
  if (common::Error err = content.Validate()) return err;
  if (filter) {
    if (common::Error err = filter->Validate()) return err;
  }
  Filter = filter;
  // Assigning through the base replaces only the Content part; the filter is a separate member.
  static_cast<Content&>(*this) = content;
  return {};
}

common::Error Memory::WriteData(std::uint8_t address, ByteView data,
                                const std::optional<payloads::Filter>& filter) {
  // The length travels in one byte: anything longer than that must not wrap to a small count.
  if (data.size() > 0xFF) return ErrInvalidDataSize;
  Content content;
  content.Bank = Bank::BankUSER;
  content.Address = address;
  content.Length = static_cast<std::uint8_t>(data.size());
  content.Data.assign(data.begin(), data.end());
  // Catches what the one-byte check lets through, such as 33 bytes (odd) or 34 (over the limit).
  if (common::Error err = content.Validate()) return err;
  static_cast<Content&>(*this) = std::move(content);
  if (filter) {
    if (common::Error err = filter->Validate()) return err;
  }
  Filter = filter;
  return {};
}

common::Result<Bytes> Memory::MarshalBinary() const {
  // The fields are public and may have changed since ReadData or WriteData checked them.
  if (common::Error err = Validate()) return err;
  if (Filter) {
    if (common::Error err = Filter->Validate()) return err;
  }
  Bytes body;
  // Six covers two headers of three bytes each.
  body.reserve(6 + Data.size() + (Filter ? Filter->Data.size() : 0));
  // The stretch comes before the filter. Reading 4 user bank bytes at 0 with an EPC filter E2 0A
  // at 4 gives 03 00 04, then 01 04 02 E2 0A.
  if (common::Error err = AppendContent(*this, body)) return err;
  if (Filter) {
    if (common::Error err = AppendContent(*Filter, body)) return err;
  }
  return body;
}

common::Error Memory::UnmarshalBinary(ByteView data) {
  // Three header bytes and at least one data byte; a bare header is refused.
  if (data.size() < 4) return ErrInvalidPayload;
  Content content;
  content.Bank = static_cast<payloads::Bank>(data[0]);
  content.Address = data[1];
  content.Length = data[2];
  // Whichever check fails, the caller sees ErrInvalidPayload.
  if (content.Validate()) return ErrInvalidPayload;
  if (data.size() - 3 < content.Length) return ErrInvalidPayload;
  content.Data.assign(data.begin() + 3, data.end());
  // Stored only after every check, so a refused answer leaves the record as it was.
  static_cast<Content&>(*this) = std::move(content);
  return {};
}

std::string Memory::String() const {
  std::string text =
      std::string(payloads::String(Bank)) + ":" + HexByte(Address) + ":" + HexByte(Length) + "\n";
  if (!Data.empty()) text += "\t:> " + HexBytes(Data) + "\n";
  return text;
}

}  // namespace rfid_agent::rfid::protocol::payloads
