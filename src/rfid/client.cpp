#include "rfid/client.h"

#include <array>

#include "metrics/metrics.h"
#include "rfid/errors.h"
#include "rfid/protocol/framing.h"

namespace rfid_agent::rfid {

namespace payloads = protocol::payloads;
using protocol::Command;
using protocol::PacketPtr;
using protocol::State;

namespace {
// Bytes dropped at most before one request: enough for any backlog of a stopped tag stream,
// bounded so a reader streaming without end cannot hold the request back.
constexpr std::size_t kMaxDiscard = 64 * 1024;
// Stop requests sent at most while the reader keeps streaming tag frames.
constexpr int kMaxStopAttempts = 256;
}  // namespace

client::client(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), reader_(*conn_) {}

std::unique_ptr<client> NewClient(std::shared_ptr<Conn> conn) {
  if (!conn) return nullptr;
  return std::make_unique<client>(std::move(conn));
}

void client::discardPending() {
  reader_.Discard();
  // A passed deadline turns Read into a poll of what has already arrived.
  if (conn_->SetReadDeadline(Clock::now())) return;
  std::array<std::uint8_t, readBufSize> sink{};
  for (std::size_t dropped = 0; dropped < kMaxDiscard;) {
    const common::Result<std::size_t> got = conn_->Read(sink);
    if (!got.ok()) break;
    dropped += *got;
  }
}

common::Error client::send(const protocol::Packet& packet) {
  discardPending();
  return write(packet);
}

common::Error client::write(const protocol::Packet& packet) {
  const common::Result<payloads::Bytes> bytes = packet.MarshalBinary();
  if (!bytes.ok()) return bytes.error();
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

client::FrameRead client::readFrame(const common::Context* scan) {
  common::Error skipped;
  for (;;) {
    const protocol::FrameSearch found = protocol::FindFrame(reader_.Buffered(), false);
    if (!skipped) skipped = found.skipped;
    reader_.Consume(found.skip);
    if (found.length != 0) return {reader_.Buffered().first(found.length), {}, {}};
    if (scan) {
      // A scan allows each wait on the link its own deadline. The context is checked after
      // the deadline was set, so an end that comes later still cuts the wait short. Setting it
      // fails only on a closed link, which the read below reports.
      (void)conn_->SetReadDeadline(calcDeadline(ReadDeadline.load()));
      if (scan->Done()) return {{}, scan->Err(), {}};
    }
    if (common::Error err = reader_.Fill()) {
      // Nothing more for now: a header whose packet never completed was not one, and a
      // complete packet after it is still good.
      const protocol::FrameSearch last = protocol::FindFrame(reader_.Buffered(), true);
      if (last.length != 0) {
        reader_.Consume(last.skip);
        return {reader_.Buffered().first(last.length), {}, {}};
      }
      if (!skipped) skipped = last.skipped;
      return {{}, std::move(err), std::move(skipped)};
    }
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
    const FrameRead read = readFrame(nullptr);
    // Bytes that were no packet explain a missing answer better than the time-out they led to.
    if (read.read_error) return read.skipped ? read.skipped : read.read_error;
    if (leftOverFromSearch(packet.Command(), read.frame)) {
      reader_.Consume(read.frame.size());
      continue;
    }
    PacketPtr response = protocol::NewEmptyPacket();
    const common::Error err = response->UnmarshalBinary(read.frame);
    reader_.Consume(read.frame.size());
    if (err) return err;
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

std::optional<payloads::ByteView> client::tagFrameBody(payloads::ByteView frame) {
  // A found frame already has the protocol id, its length and the end byte right; what is left
  // to tell a tag frame is its command and state, as the packet decoder would read them.
  constexpr std::size_t kCommandAt = protocol::packetHeaderSize;
  constexpr std::size_t kBodyAt = kCommandAt + 2;
  if (frame.size() <= kBodyAt ||
      static_cast<Command>(frame[kCommandAt]) != Command::SearchContinuous ||
      static_cast<State>(frame[kCommandAt + 1]) != State::StateOk) {
    return std::nullopt;
  }
  return frame.subspan(kBodyAt, frame.size() - kBodyAt - 1);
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

common::Error client::requestAwait(const protocol::Packet& packet, Command awaited) {
  for (int attempt = 0; attempt < kMaxStopAttempts; ++attempt) {
    const common::Result<PacketPtr> response = request(packet);
    if (!response.ok()) return response.error();
    if ((*response)->Command() == awaited) return {};
  }
  return common::Error::New("no answer to " + std::string(protocol::String(awaited)) + " after " +
                            std::to_string(kMaxStopAttempts) + " requests");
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

ScanResult client::Scan(const common::ContextPtr& ctx, const TagCallback& callback) {
  if (common::Error err = send(*protocol::NewStartMultiSearch())) return {false, err};
  reader_.Discard();
  // The end of ctx cuts a waiting read short instead of waiting for its deadline. A closed
  // link, the only failure, has no read left to wake.
  const common::Registration wake =
      ctx->OnDone([conn = conn_] { (void)conn->SetReadDeadline(Clock::now()); });
  // Decoded in place, frame after frame: a tag costs no allocation.
  payloads::Tag tag;
  while (!ctx->Done()) {
    const FrameRead read = readFrame(ctx.get());
    if (read.read_error) {
      if (ctx->Done() || read.read_error.Is(ErrTimeout)) continue;
      if (read.read_error.Is(ErrEOF)) {
        // The reader closed the link: nothing more will arrive, so wait for the window to end
        // instead of reading the closed stream over and over.
        ctx->Wait();
        break;
      }
      return {true, read.read_error};
    }
    // Answers, failures and frames that do not decode are no tags: skipped.
    const std::optional<payloads::ByteView> body = tagFrameBody(read.frame);
    const bool decoded = body && !tag.UnmarshalBinary(*body);
    reader_.Consume(read.frame.size());
    if (decoded) callback(tag);
  }
  return {true, {}};
}

common::Error client::ScanStop() {
  return requestAwait(*protocol::NewStopMultiSearch(), Command::SearchStop);
}

common::Error client::EndScan(const TagCallback& callback) {
  const PacketPtr stop = protocol::NewStopMultiSearch();
  if (common::Error err = write(*stop)) return err;
  if (common::Error err = conn_->SetReadDeadline(calcDeadline(ReadDeadline.load()))) return err;
  for (int attempt = 1;;) {
    const FrameRead read = readFrame(nullptr);
    if (read.read_error) return read.skipped ? read.skipped : read.read_error;
    PacketPtr packet = protocol::NewEmptyPacket();
    const common::Error err = packet->UnmarshalBinary(read.frame);
    reader_.Consume(read.frame.size());
    if (err) return err;
    if (packet->Status() != State::StateOk) return protocol::ErrorInvalidState;
    if (packet->Command() == Command::SearchStop) return {};
    if (packet->Command() == Command::SearchContinuous) {
      if (const auto* tag = protocol::PayloadAs<payloads::Tag>(*packet)) callback(*tag);
      continue;
    }
    // Some other answer: the stop may not have been taken, so it is sent again, as ScanStop does.
    if (++attempt > kMaxStopAttempts) {
      return common::Error::New("no answer to " +
                                std::string(protocol::String(Command::SearchStop)) + " after " +
                                std::to_string(kMaxStopAttempts) + " requests");
    }
    if (common::Error resent = write(*stop)) return resent;
  }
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
