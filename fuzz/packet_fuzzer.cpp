// The decoding of one received packet (Packet::UnmarshalBinary) and what the agent reads from
// the result.
//
// Input: the bytes of one packet as received. A decoded packet is encoded again as a request with
// the same command and payload; those bytes must be the received ones with the header and state
// a request carries, and, given back their state, must decode to the same packet.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "rfid/protocol/packet.h"

namespace {

using rfid_agent::common::Error;
using rfid_agent::common::Result;
namespace protocol = rfid_agent::rfid::protocol;
namespace payloads = protocol::payloads;
using protocol::Bytes;
using protocol::ByteView;

constexpr std::size_t kFrameStart = 6;  // header, command, state

// The text a packet prints always starts with its command and ends with its state.
void CheckText(const protocol::Packet& packet) {
  const std::string text = packet.String();
  FUZZ_CHECK(text.starts_with(std::string(protocol::String(packet.Command())) + "\n"));
  if (packet.Status() != protocol::State::StateNone) {
    FUZZ_CHECK(text.ends_with("\t" + std::string(protocol::String(packet.Status())) + "\n"));
  }
}

// The reader's error text: only for an answer that is not complete and carries an error code.
void CheckErrorText(const protocol::Packet& packet) {
  const auto* error = protocol::PayloadAs<payloads::Error>(packet);
  if (packet.Status() == protocol::State::StateOk || error == nullptr) {
    FUZZ_CHECK(packet.Error().empty());
  } else {
    FUZZ_CHECK(packet.Error() == payloads::String(error->Code));
  }
}

// A copy of the decoded payload when its kind can be sent, else nullptr.
std::unique_ptr<payloads::Payload> Resendable(const protocol::Packet& packet) {
  if (const auto* power = protocol::PayloadAs<payloads::Power>(packet)) {
    return std::make_unique<payloads::Power>(*power);
  }
  if (const auto* region = protocol::PayloadAs<payloads::Region>(packet)) {
    return std::make_unique<payloads::Region>(*region);
  }
  if (const auto* frequencies = protocol::PayloadAs<payloads::Frequencies>(packet)) {
    return std::make_unique<payloads::Frequencies>(*frequencies);
  }
  if (const auto* memory = protocol::PayloadAs<payloads::Memory>(packet)) {
    return std::make_unique<payloads::Memory>(*memory);
  }
  return nullptr;
}

// A fresh record of the same kind.
std::unique_ptr<payloads::Payload> EmptyLike(const payloads::Payload& payload) {
  if (dynamic_cast<const payloads::Power*>(&payload) != nullptr) {
    return std::make_unique<payloads::Power>();
  }
  if (dynamic_cast<const payloads::Region*>(&payload) != nullptr) {
    return std::make_unique<payloads::Region>();
  }
  if (dynamic_cast<const payloads::Frequencies*>(&payload) != nullptr) {
    return std::make_unique<payloads::Frequencies>();
  }
  return std::make_unique<payloads::Memory>();
}

// A frequency goes through single precision both ways, which may lose 1 kHz.
bool SameFrequencyBytes(ByteView a, ByteView b) {
  const auto khz = [](ByteView entry) {
    return static_cast<long>(entry[0]) << 16 | static_cast<long>(entry[1]) << 8 | entry[2];
  };
  if (a.empty() || a.size() != b.size() || a[0] != b[0]) return false;
  for (std::size_t i = 1; i + 3 <= a.size(); i += 3) {
    if (std::abs(khz(a.subspan(i, 3)) - khz(b.subspan(i, 3))) > 1) return false;
  }
  return true;
}

// The received body as the payload's encoding gives it back: the bytes the record keeps, with
// what it does not keep (Power's first byte) as a request carries it.
Bytes CanonicalBody(const payloads::Payload& payload, ByteView body) {
  if (dynamic_cast<const payloads::Power*>(&payload) != nullptr) return {0x00, body[1], body[2]};
  if (dynamic_cast<const payloads::Region*>(&payload) != nullptr) return {body[0]};
  if (dynamic_cast<const payloads::Frequencies*>(&payload) != nullptr) {
    return Bytes(body.begin(), body.begin() + 1 + 3 * static_cast<std::ptrdiff_t>(body[0]));
  }
  const auto& memory = dynamic_cast<const payloads::Memory&>(payload);
  return Bytes(body.begin(), body.begin() + 3 + memory.Length);
}

void CheckResend(const protocol::Packet& packet, ByteView received) {
  std::unique_ptr<payloads::Payload> payload = Resendable(packet);
  if (payload == nullptr) return;
  const ByteView body = received.subspan(kFrameStart, received[3] - kFrameStart - 1);
  // Only a complete answer to a data command has its payload decoded; otherwise it stays empty.
  if (packet.Status() != protocol::State::StateOk) {
    FUZZ_CHECK(payload->String() == EmptyLike(*payload)->String());
    return;
  }
  const bool is_frequencies = dynamic_cast<const payloads::Frequencies*>(payload.get()) != nullptr;
  const Result<Bytes> encoded_body = payload->MarshalBinary();
  if (!encoded_body.ok()) {
    // Decoding does not check the power range, and an empty frequency list cannot be sent.
    const auto* power = dynamic_cast<const payloads::Power*>(payload.get());
    FUZZ_CHECK(
        (power != nullptr && !(payloads::IsValid(power->Rx) && payloads::IsValid(power->Tx))) ||
        (is_frequencies && body[0] == 0));
    FUZZ_CHECK(encoded_body.error() == payloads::ErrInvalidPayload);
    return;
  }
  const Bytes canonical = CanonicalBody(*payload, body);
  if (is_frequencies) {
    FUZZ_CHECK(SameFrequencyBytes(*encoded_body, canonical));
  } else {
    FUZZ_CHECK(*encoded_body == canonical);
  }

  const Result<Bytes> request =
      protocol::NewPacket(packet.Command(), protocol::State::StateNone, std::move(payload))
          ->MarshalBinary();
  FUZZ_CHECK(request.ok());
  Bytes expected = {0x00, 0x00, protocol::protocolId, 0x00, received[4], 0x00};
  expected.insert(expected.end(), encoded_body->begin(), encoded_body->end());
  expected.push_back(protocol::PacketEOF);
  expected[3] = static_cast<std::uint8_t>(expected.size());
  FUZZ_CHECK(*request == expected);

  // The same bytes as an answer again give the same packet, except for what the record keeps
  // beyond what it sends: frequencies may have lost 1 kHz, and memory data read past the length
  // asked for is not sent. An answer with no memory data at all is refused.
  Bytes answer = *request;
  answer[5] = received[5];
  const protocol::PacketPtr again = protocol::NewEmptyPacket();
  const Error err = again->UnmarshalBinary(answer);
  const auto* memory = protocol::PayloadAs<payloads::Memory>(packet);
  if (memory != nullptr && memory->Length == 0) {
    FUZZ_CHECK(err == payloads::ErrInvalidPayload);
    return;
  }
  FUZZ_CHECK(!err);
  FUZZ_CHECK(again->Command() == packet.Command() && again->Status() == packet.Status());
  if (memory != nullptr) {
    const auto* memory_again = protocol::PayloadAs<payloads::Memory>(*again);
    FUZZ_CHECK(memory_again != nullptr);
    FUZZ_CHECK(memory_again->Bank == memory->Bank && memory_again->Address == memory->Address &&
               memory_again->Length == memory->Length);
    FUZZ_CHECK(memory_again->Data ==
               Bytes(memory->Data.begin(), memory->Data.begin() + memory->Length));
  } else if (!is_frequencies) {
    FUZZ_CHECK(again->String() == packet.String());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView received(data, size);
  const protocol::PacketPtr packet = protocol::NewEmptyPacket();
  const Error err = packet->UnmarshalBinary(received);
  // A refused packet is partly filled; reading it must still be safe.
  (void)packet->String();
  (void)packet->Error();
  (void)packet->Payload();
  if (err) {
    FUZZ_CHECK(!err.Message().empty());
    return 0;
  }
  // Accepted: a header that delimits the packet, a known command and an answer's state.
  FUZZ_CHECK(size >= protocol::packetHeaderSize + 2);
  FUZZ_CHECK(received[2] == protocol::protocolId);
  FUZZ_CHECK(received[3] > kFrameStart && received[3] <= size);
  FUZZ_CHECK(received[received[3] - 1] == protocol::PacketEOF);
  FUZZ_CHECK(protocol::IsValid(packet->Command()));
  FUZZ_CHECK(static_cast<std::uint8_t>(packet->Command()) == received[4]);
  FUZZ_CHECK(protocol::IsResponseState(packet->Status()));
  FUZZ_CHECK(static_cast<std::uint8_t>(packet->Status()) == received[5]);
  FUZZ_CHECK(packet->Payload() != nullptr);
  CheckText(*packet);
  CheckErrorText(*packet);
  CheckResend(*packet, received);
  return 0;
}
