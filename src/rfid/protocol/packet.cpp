/*
 * Builds request packets, encodes them to bytes and decodes the reader's answers. The New
 * functions check their arguments where they can fail and pass the payload to Request, which gives
 * the packet the one state MarshalBinary accepts. An answer takes the other way: NewEmptyPacket,
 * then UnmarshalBinary, which checks the header and lets unmarshalFrame choose the payload kind
 * from the command. The two directions are not symmetric: a decoded answer carries a response
 * state, so it cannot be encoded again.
 */
#include "rfid/protocol/packet.h"

#include <array>

namespace rfid_agent::rfid::protocol {
namespace {

constexpr std::size_t kMaxPacketSize = 0xFF;

// The payload kind a response to the command carries.
std::unique_ptr<payloads::Payload> ResponsePayload(protocol::Command command) {
  // The kind belongs to the answer, not the request: SetRegion goes out with a Region and comes
  // back as an Error. A command without a case here yields null, which unmarshalFrame reports as
  // ErrorInvalidCmd.
  switch (command) {
    case Command::SetPower:
    case Command::SetTag:
    case Command::SetRegion:
    case Command::SetFrequency:
    case Command::SearchStop:
    case Command::SearchContinuousMode:
      return std::make_unique<payloads::Error>();
    case Command::GetPower:
      return std::make_unique<payloads::Power>();
    case Command::GetTag:
      return std::make_unique<payloads::Memory>();
    case Command::GetRegion:
      return std::make_unique<payloads::Region>();
    case Command::GetFrequency:
      return std::make_unique<payloads::Frequencies>();
    case Command::SearchSingle:
    case Command::SearchContinuous:
      return std::make_unique<payloads::Tag>();
  }
  return nullptr;
}

}  // namespace

// The only Packet: a header followed by a frame.
class packet final : public Packet {
 public:
  // Meant to be filled by UnmarshalBinary: until then the command is 0, which MarshalBinary
  // refuses with ErrorInvalidCmd.
  packet() = default;
  packet(protocol::Command command, State state, std::unique_ptr<payloads::Payload> payload)
      : command_(command), state_(state), payload_(std::move(payload)) {}

  // Inside the class this method hides the enum, so the type is written protocol::Command.
  // Command::SetTag still works, since name lookup before :: ignores functions.
  protocol::Command Command() const override { return command_; }

  // An empty text does not prove success: a failed GetPower answer holds a Power payload and gives
  // one too, so Status has to be asked as well.
  std::string Error() const override {
    if (state_ == State::StateOk) return {};
    const auto* error = dynamic_cast<const payloads::Error*>(payload_.get());
    return error ? error->String() : std::string();
  }

  common::Result<Bytes> MarshalBinary() const override {
    if (!IsValid(command_)) return ErrorInvalidCmd;
    if (state_ != State::StateNone) return ErrorInvalidState;
    // The fourth byte holds the place of the length, which is known only once the body and end
    // byte are in. The last one is the state, written as 0x00 because the check above lets nothing
    // but StateNone through.
    Bytes out{0x00, 0x00, protocolId, 0x00, static_cast<std::uint8_t>(command_), 0x00};
    if (payload_) {
      // Tag writes are limited to the user bank here, at encoding, so the limit also holds for a
      // packet made directly through NewPacket.
      if (command_ == Command::SetTag) {
        const auto* memory = dynamic_cast<const payloads::Memory*>(payload_.get());
        if (!memory || memory->Bank != payloads::Bank::BankUSER) {
          return payloads::ErrInvalidPayload;
        }
      }
      common::Result<Bytes> body = payload_->MarshalBinary();
      if (!body.ok()) return body.error();
      out.insert(out.end(), body->begin(), body->end());
    }
    out.push_back(PacketEOF);
    // The length travels in one byte; a longer packet cannot be framed.
    if (out.size() > kMaxPacketSize) return ErrorInvalidPktLength;
    // The length counts the whole packet, header and end byte included. A request without payload,
    // such as NewReadPower, is 4 + 1 + 1 + 1 = 7 bytes: 00 00 A0 07 A2 00 E0.
    out[3] = static_cast<std::uint8_t>(out.size());
    return out;
  }

  // The packet keeps ownership; the pointer ends with the packet or when a later UnmarshalBinary
  // replaces the payload.
  const payloads::Payload* Payload() const override { return payload_.get(); }
  State Status() const override { return state_; }

  std::string String() const override {
    std::string text = std::string(protocol::String(command_)) + "\n";
    if (payload_) text += "\t" + payload_->String() + "\n";
    if (state_ != State::StateNone) text += "\t" + std::string(protocol::String(state_)) + "\n";
    return text;
  }

  // Bytes after the announced length are ignored. Fields are written as decoding proceeds, so
  // after an error the packet may hold a mix of old and new values and should not be read.
  common::Error UnmarshalBinary(ByteView data) override {
    if (data.size() < packetHeaderSize) return ErrUnexpectedEOF;
    reserved_ = {data[0], data[1]};
    header_ = data[2];
    length_ = data[3];
    if (header_ != protocolId) return ErrorInvalidPktProtocolId;
    // Bytes due after the header, end byte included. It must be at least 1 for rest[m - 1] to
    // exist. An answer of length 8 gives m = 4: the end byte is rest[3], and the frame is command,
    // state and one body byte.
    const int m = static_cast<int>(length_) - static_cast<int>(packetHeaderSize);
    if (m <= 0) return ErrorInvalidPktLength;
    const ByteView rest = data.subspan(packetHeaderSize);
    if (rest.size() < static_cast<std::size_t>(m)) return ErrorInvalidPktLength;
    if (rest[m - 1] != PacketEOF) return ErrorMissingPktEOF;
    return unmarshalFrame(rest.first(m - 1));
  }

 private:
  common::Error unmarshalFrame(ByteView frame) {
    if (frame.empty()) return ErrorInvalidPkt;
    command_ = static_cast<protocol::Command>(frame[0]);
    if (frame.size() < 2) return ErrorInvalidPkt;
    state_ = static_cast<State>(frame[1]);
    // The state is checked before the command.
    if (!IsResponseState(state_)) return ErrorInvalidState;
    payload_ = ResponsePayload(command_);
    if (!payload_) return ErrorInvalidCmd;
    // Other commands have a body to decode only on success. When busy or failed, their payload
    // stays as constructed, so its values do not come from the reader.
    if (IsBasic(command_) || state_ == State::StateOk) {
      return payload_->UnmarshalBinary(frame.subspan(2));
    }
    return {};
  }

  // Header as received; requests are always encoded with zero reserved bytes.
  std::array<std::uint8_t, 2> reserved_{};
  std::uint8_t header_ = 0;
  std::uint8_t length_ = 0;
  protocol::Command command_ = protocol::Command{0};
  State state_ = State::StateNone;
  std::unique_ptr<payloads::Payload> payload_;
};

PacketPtr NewEmptyPacket() {
  return std::make_unique<packet>();
}

// Takes over the payload and checks nothing; a wrong command or state shows up only in
// MarshalBinary.
PacketPtr NewPacket(protocol::Command command, State state,
                    std::unique_ptr<payloads::Payload> payload) {
  return std::make_unique<packet>(command, state, std::move(payload));
}

namespace {
PacketPtr Request(protocol::Command command, std::unique_ptr<payloads::Payload> payload = {}) {
  return NewPacket(command, State::StateNone, std::move(payload));
}
}  // namespace

common::Result<PacketPtr> NewWritePower(std::uint8_t tx, std::uint8_t rx) {
  auto power = std::make_unique<payloads::Power>();
  // SetPower takes rx first, the reverse of this function's parameters. Both have the same type,
  // so the compiler would not notice a swap.
  if (common::Error err = power->SetPower(rx, tx)) return err;
  return Request(Command::SetPower, std::move(power));
}

PacketPtr NewReadPower() {
  return Request(Command::GetPower);
}

common::Result<PacketPtr> NewReadMemory(payloads::Bank bank, std::uint8_t address,
                                        std::uint8_t length,
                                        const std::optional<payloads::Filter>& filter) {
  payloads::Content content;
  content.Bank = bank;
  content.Address = address;
  content.Length = length;
  auto memory = std::make_unique<payloads::Memory>();
  // The same payload type serves both directions: here it holds what to read and the optional
  // filter, in the answer the data.
  if (common::Error err = memory->ReadData(content, filter)) return err;
  return Request(Command::GetTag, std::move(memory));
}

common::Result<PacketPtr> NewWriteMemory(std::uint8_t address, ByteView data,
                                         const std::optional<payloads::Filter>& filter) {
  auto memory = std::make_unique<payloads::Memory>();
  if (common::Error err = memory->WriteData(address, data, filter)) return err;
  return Request(Command::SetTag, std::move(memory));
}

common::Result<PacketPtr> NewWriteRegion(payloads::RegionCode code) {
  if (!payloads::IsValid(code)) return payloads::ErrInvalidRegion;
  return Request(Command::SetRegion, std::make_unique<payloads::Region>(code));
}

PacketPtr NewReadRegion() {
  return Request(Command::GetRegion);
}

// Has no error to return, so a list too long for one packet is refused only at encoding: 255 bytes
// less the 7 of a bare packet leave 248 for the body.
PacketPtr NewWriteFrequencies(const std::vector<float>& freq) {
  auto frequencies = std::make_unique<payloads::Frequencies>();
  frequencies->AddFrequency(freq);
  return Request(Command::SetFrequency, std::move(frequencies));
}

PacketPtr NewReadFrequencies() {
  return Request(Command::GetFrequency);
}
PacketPtr NewSingleSearch() {
  return Request(Command::SearchSingle);
}

common::Result<PacketPtr> NewSetMultiSearchMode(payloads::Mode mode) {
  if (!payloads::IsValid(mode)) return payloads::ErrInvalidSearchMode;
  return Request(Command::SearchContinuousMode, std::make_unique<payloads::SearchMode>(mode));
}

// Answers to this request repeat its command, and each successful one decodes to a single Tag.
PacketPtr NewStartMultiSearch() {
  return Request(Command::SearchContinuous);
}
// Tag answers may still arrive after this is sent, so the caller has to check the command of what
// it decodes before taking it for the stop's answer.
PacketPtr NewStopMultiSearch() {
  return Request(Command::SearchStop);
}

}  // namespace rfid_agent::rfid::protocol
