// rfid::Client, rfid::client and rfid::NewClient: request/response exchanges with one reader.
// Not the gateway connection runner (rpc::NewClient, rpc/runner.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "rfid/conn.h"
#include "rfid/protocol/frame_buffer.h"
#include "rfid/protocol/packet.h"
#include "rfid/protocol/payloads/payloads.h"

namespace rfid_agent::rfid {

// Reader operations over one connection. One exchange at a time: callers serialise every
// operation on one reader and stop a running scan before any other exchange; the client itself
// takes no lock. Each operation blocks for its exchange, each wait bounded by ReadDeadline and
// WriteDeadline; interrupting the connection (Connector::Interrupt) ends a wait at once.
class Client {
 public:
  virtual ~Client() = default;

  // Channel frequencies in MHz.
  virtual common::Result<std::vector<float>> ReadFrequencies() = 0;
  // The bytes read from the tag's memory (everything after the answer's memory header).
  virtual common::Result<protocol::payloads::Bytes> ReadMemory(
      protocol::payloads::Bank bank, std::uint8_t address, std::uint8_t length,
      const std::optional<protocol::payloads::Filter>& filter) = 0;
  virtual common::Result<protocol::payloads::Power> ReadPower() = 0;
  // The region's text; "Unknown" together with any error.
  virtual std::pair<std::string, common::Error> ReadRegion() = 0;
  // Sends the stop request until the reader answers it (tag frames still streaming are
  // answered by sending it again), dropping the tags: for a search nobody reads, such as one a
  // reader may still run when it is connected. A search that is read is a SearchStream's.
  virtual common::Error ScanStop() = 0;
  virtual common::Error SetScanMode(protocol::payloads::Mode mode) = 0;
  virtual common::Error WriteFrequencies(const std::vector<float>& freq) = 0;
  // Writes to the user bank at address.
  virtual common::Error WriteMemory(std::uint8_t address, protocol::payloads::ByteView data,
                                    const std::optional<protocol::payloads::Filter>& filter) = 0;
  // Transmit power first, in dBm.
  virtual common::Error WritePower(std::uint8_t tx, std::uint8_t rx) = 0;
  // A region name as RegionFromString accepts it.
  virtual common::Error WriteRegion(std::string_view region) = 0;
};

// The only Client: request/response exchanges of packets over a connection, usually a
// Connector, read through a 512-byte frame buffer.
class client final : public Client {
 public:
  explicit client(std::shared_ptr<Conn> conn);

  common::Result<std::vector<float>> ReadFrequencies() override;
  common::Result<protocol::payloads::Bytes> ReadMemory(
      protocol::payloads::Bank bank, std::uint8_t address, std::uint8_t length,
      const std::optional<protocol::payloads::Filter>& filter) override;
  common::Result<protocol::payloads::Power> ReadPower() override;
  std::pair<std::string, common::Error> ReadRegion() override;
  common::Error ScanStop() override;
  common::Error SetScanMode(protocol::payloads::Mode mode) override;
  common::Error WriteFrequencies(const std::vector<float>& freq) override;
  common::Error WriteMemory(std::uint8_t address, protocol::payloads::ByteView data,
                            const std::optional<protocol::payloads::Filter>& filter) override;
  common::Error WritePower(std::uint8_t tx, std::uint8_t rx) override;
  common::Error WriteRegion(std::string_view region) override;

  // One tag from a single search.
  common::Result<protocol::payloads::Tag> SingleSearch();

 private:
  common::Error send(const protocol::Packet& packet);
  // One request/answer exchange, timed for the counts.
  common::Result<protocol::PacketPtr> request(const protocol::Packet& packet);
  common::Result<protocol::PacketPtr> exchange(const protocol::Packet& packet);
  common::Result<protocol::PacketPtr> request(common::Result<protocol::PacketPtr> packet);
  // The next well-delimited packet in the stream, waiting until the read deadline; valid until
  // the next read. When none came, what decoding said about the bytes skipped meanwhile, if any
  // were, or else the link's failure (time-out, end of stream, ...).
  common::Result<protocol::payloads::ByteView> readFrame();
  // A tag frame or stop answer read in answer to another request: what is left of an ended
  // search, skipped rather than taken for the answer.
  static bool leftOverFromSearch(protocol::Command request, protocol::payloads::ByteView frame);
  template <class T>
  common::Result<T> requestPayload(common::Result<protocol::PacketPtr> packet);

  std::shared_ptr<Conn> conn_;
  protocol::FrameBuffer frames_;
};

// A client over conn, or nullptr when there is no connection.
std::unique_ptr<client> NewClient(std::shared_ptr<Conn> conn);

}  // namespace rfid_agent::rfid
