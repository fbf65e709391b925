#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "rfid/protocol/command.h"
#include "rfid/protocol/errors.h"
#include "rfid/protocol/payloads/payloads.h"

namespace rfid_agent::rfid::protocol {

using payloads::Bytes;
using payloads::ByteView;

// One message of the reader protocol: header, command, state, payload and end byte.
class Packet {
 public:
  virtual ~Packet() = default;

  virtual protocol::Command Command() const = 0;
  // The reader's error text when the answer is not complete and carries an error code;
  // otherwise empty.
  virtual std::string Error() const = 0;
  // Requests only: the state must be StateNone.
  virtual common::Result<Bytes> MarshalBinary() const = 0;
  // The payload, or nullptr when the packet has none.
  virtual const payloads::Payload* Payload() const = 0;
  virtual State Status() const = 0;
  virtual std::string String() const = 0;
  // Fills the packet from a received response. On failure the packet is partly filled.
  virtual common::Error UnmarshalBinary(ByteView data) = 0;
};

using PacketPtr = std::unique_ptr<Packet>;

// The packet's payload as the given kind, or nullptr.
template <class T>
const T* PayloadAs(const Packet& packet) {
  return dynamic_cast<const T*>(packet.Payload());
}

// A packet with every field zero, to decode a response into.
PacketPtr NewEmptyPacket();
// A packet with the given fields; the request constructors below are the usual way.
PacketPtr NewPacket(protocol::Command command, State state,
                    std::unique_ptr<payloads::Payload> payload);

// Transmit power first. ErrInvalidPower when either lies outside 5 to 30 dBm.
common::Result<PacketPtr> NewWritePower(std::uint8_t tx, std::uint8_t rx);
PacketPtr NewReadPower();
common::Result<PacketPtr> NewReadMemory(payloads::Bank bank, std::uint8_t address,
                                        std::uint8_t length,
                                        const std::optional<payloads::Filter>& filter);
// Writes always go to the user bank.
common::Result<PacketPtr> NewWriteMemory(std::uint8_t address, ByteView data,
                                         const std::optional<payloads::Filter>& filter);
common::Result<PacketPtr> NewWriteRegion(payloads::RegionCode code);
PacketPtr NewReadRegion();
// An empty list is refused when the packet is encoded.
PacketPtr NewWriteFrequencies(const std::vector<float>& freq);
PacketPtr NewReadFrequencies();
PacketPtr NewSingleSearch();
common::Result<PacketPtr> NewSetMultiSearchMode(payloads::Mode mode);
PacketPtr NewStartMultiSearch();
PacketPtr NewStopMultiSearch();

}  // namespace rfid_agent::rfid::protocol
