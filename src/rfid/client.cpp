#include "rfid/client.h"

#include <cstddef>
#include <string>

#include "metrics/metrics.h"
#include "rfid/errors.h"
#include "rfid/exchange.h"

namespace rfid_agent::rfid {

namespace payloads = protocol::payloads;
using protocol::Command;
using protocol::PacketPtr;
using protocol::State;

namespace {
// Room for a few answers; the longest packet fits whatever else is held.
constexpr std::size_t kBufferSize = 512;
}  // namespace

client::client(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), frames_(kBufferSize) {}

std::unique_ptr<client> NewClient(std::shared_ptr<Conn> conn) {
  if (!conn) return nullptr;
  return std::make_unique<client>(std::move(conn));
}

common::Error client::send(const protocol::Packet& packet) {
  const common::Result<payloads::Bytes> bytes = packet.MarshalBinary();
  if (!bytes.ok()) return bytes.error();
  // What has arrived but was not asked for is no answer to this request. A closed link fails
  // the write below, which says so.
  frames_.Reset();
  (void)DiscardPending(*conn_, frames_.Space());
  if (common::Error err = conn_->SetWriteDeadline(calcDeadline(WriteDeadline.load()))) return err;
  const common::Result<std::size_t> written = conn_->Write(*bytes);
  if (!written.ok()) return written.error();
  if (*written < bytes->size()) {
    return common::Error::New("failed to send required amount of bytes, sent " +
                              std::to_string(*written) + " out of " +
                              std::to_string(bytes->size()));
  }
  return {};
}

common::Result<payloads::ByteView> client::readFrame() {
  for (;;) {
    if (const std::optional<payloads::ByteView> frame = frames_.Next(false)) return *frame;
    const common::Result<std::size_t> got = conn_->Read(frames_.Space());
    if (!got.ok()) {
      // Nothing more for now: a header whose packet never completed was not one, and a
      // complete packet after it is still good.
      if (const std::optional<payloads::ByteView> last = frames_.Next(true)) return *last;
      // Bytes that were no packet explain a missing answer better than the time-out they led to.
      if (frames_.Skipped()) return frames_.Skipped();
      return got.error();
    }
    frames_.Added(*got);
  }
}

common::Result<PacketPtr> client::request(const protocol::Packet& packet) {
  const Clock::time_point started = Clock::now();
  common::Result<PacketPtr> answer = exchange(packet);
  metrics::Agent().readerRequests.Observe(Clock::now() - started);
  return answer;
}

common::Result<PacketPtr> client::exchange(const protocol::Packet& packet) {
  if (common::Error err = send(packet)) return err;
  if (common::Error err = conn_->SetReadDeadline(calcDeadline(ReadDeadline.load()))) return err;
  for (;;) {
    const common::Result<payloads::ByteView> frame = readFrame();
    if (!frame.ok()) return frame.error();
    if (leftOverFromSearch(packet.Command(), *frame)) continue;
    PacketPtr response = protocol::NewEmptyPacket();
    if (common::Error err = response->UnmarshalBinary(*frame)) return err;
    // An answer to another command says nothing about this request: taking it would report a
    // setting the reader never confirmed as made. The stop alone is awaited by its caller,
    // which sends it again while tag frames still stream.
    if (packet.Command() != Command::SearchStop && response->Command() != packet.Command()) {
      return ErrUnexpectedResponse;
    }
    // Busy and failed answers alike; nothing is retried.
    if (response->Status() != State::StateOk) return protocol::ErrorInvalidState;
    return response;
  }
}

bool client::leftOverFromSearch(Command request, payloads::ByteView frame) {
  // The stop is sent again for every tag frame still streaming, so surplus answers to it can
  // trail behind the one that ended the search, after the tag frames themselves. To any other
  // request they are never its answer.
  if (request == Command::SearchStop || frame.size() <= protocol::packetHeaderSize) return false;
  const auto command = static_cast<Command>(frame[protocol::packetHeaderSize]);
  return command == Command::SearchContinuous || command == Command::SearchStop;
}

common::Result<PacketPtr> client::request(common::Result<PacketPtr> packet) {
  if (!packet.ok()) return packet.error();
  return request(**packet);
}

template <class T>
common::Result<T> client::requestPayload(common::Result<PacketPtr> packet) {
  const common::Result<PacketPtr> response = request(std::move(packet));
  if (!response.ok()) return response.error();
  const T* payload = protocol::PayloadAs<T>(**response);
  if (!payload) return ErrUnexpectedResponse;
  return *payload;
}

common::Result<std::vector<float>> client::ReadFrequencies() {
  common::Result<payloads::Frequencies> frequencies =
      requestPayload<payloads::Frequencies>(protocol::NewReadFrequencies());
  if (!frequencies.ok()) return frequencies.error();
  return std::move(frequencies->List);
}

common::Result<payloads::Bytes> client::ReadMemory(payloads::Bank bank, std::uint8_t address,
                                                   std::uint8_t length,
                                                   const std::optional<payloads::Filter>& filter) {
  common::Result<payloads::Memory> memory =
      requestPayload<payloads::Memory>(protocol::NewReadMemory(bank, address, length, filter));
  if (!memory.ok()) return memory.error();
  return std::move(memory->Data);
}

common::Result<payloads::Power> client::ReadPower() {
  return requestPayload<payloads::Power>(protocol::NewReadPower());
}

std::pair<std::string, common::Error> client::ReadRegion() {
  const common::Result<payloads::Region> region =
      requestPayload<payloads::Region>(protocol::NewReadRegion());
  if (!region.ok()) return {"Unknown", region.error()};
  return {std::string(payloads::String(region->Code)), {}};
}

common::Error client::ScanStop() {
  const PacketPtr stop = protocol::NewStopMultiSearch();
  for (int attempt = 0; attempt < kMaxStopAttempts; ++attempt) {
    const common::Result<PacketPtr> response = request(*stop);
    if (!response.ok()) return response.error();
    if (response.value()->Command() == Command::SearchStop) return {};
  }
  return NoStopAnswer();
}

common::Error client::SetScanMode(payloads::Mode mode) {
  return request(protocol::NewSetMultiSearchMode(mode)).error();
}

common::Error client::WriteFrequencies(const std::vector<float>& freq) {
  return request(protocol::NewWriteFrequencies(freq)).error();
}

common::Error client::WriteMemory(std::uint8_t address, payloads::ByteView data,
                                  const std::optional<payloads::Filter>& filter) {
  return request(protocol::NewWriteMemory(address, data, filter)).error();
}

common::Error client::WritePower(std::uint8_t tx, std::uint8_t rx) {
  return request(protocol::NewWritePower(tx, rx)).error();
}

common::Error client::WriteRegion(std::string_view region) {
  const common::Result<payloads::RegionCode> code = payloads::RegionFromString(region);
  if (!code.ok()) return code.error();
  return request(protocol::NewWriteRegion(*code)).error();
}

common::Result<payloads::Tag> client::SingleSearch() {
  return requestPayload<payloads::Tag>(protocol::NewSingleSearch());
}

}  // namespace rfid_agent::rfid
