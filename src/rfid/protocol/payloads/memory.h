#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rfid/protocol/payloads/payload.h"

namespace rfid_agent::rfid::protocol::payloads {

// A tag memory bank.
enum class Bank : std::uint8_t { BankEPC = 1, BankTID = 2, BankUSER = 3 };

bool IsValid(Bank bank);
// Largest stretch of a bank one request may read or write, in bytes.
int MaxSize(Bank bank);
// "EPC", "TID", "USR" or "Unknown".
std::string_view String(Bank bank);

// A stretch of tag memory: bank, starting byte offset, byte count and (for writes) the bytes.
struct Content {
  // Bank, then address parity, then length parity, then size; first failure wins.
  common::Error Validate() const;

  payloads::Bank Bank = payloads::Bank{0};
  std::uint8_t Address = 0;
  std::uint8_t Length = 0;
  Bytes Data;
};

// A stretch of memory, with its data, that selects the tag an operation applies to.
struct Filter : Content {
  Filter() = default;
  explicit Filter(Content content) : Content(std::move(content)) {}
};

// A filter selecting the tag whose EPC (hexadecimal text, either case) is the given one.
// ErrInvalidPayload when the text is not hexadecimal. The filter is not validated here.
common::Result<Filter> NewEPCFilter(std::string_view epc);

// Memory payload: the stretch to read or write, and the filter choosing the tag.
class Memory final : public Payload, public Content {
 public:
  // A read: the content names the stretch (Data empty). Record unchanged on failure.
  common::Error ReadData(const Content& content, const std::optional<payloads::Filter>& filter);
  // A write to the user bank at the address.
  common::Error WriteData(std::uint8_t address, ByteView data,
                          const std::optional<payloads::Filter>& filter);

  common::Result<Bytes> MarshalBinary() const override;
  // The read answer: header and data. The filter is left as it was.
  common::Error UnmarshalBinary(ByteView data) override;
  std::string String() const override;

  std::optional<payloads::Filter> Filter;
};

}  // namespace rfid_agent::rfid::protocol::payloads
