// rfid::Client, rfid::client and rfid::NewClient: request/response exchanges with one reader.
// Not the gateway connection runner (rpc::NewClient, rpc/runner.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "rfid/buffered_reader.h"
#include "rfid/conn.h"
#include "rfid/protocol/packet.h"
#include "rfid/protocol/payloads/payloads.h"

namespace rfid_agent::rfid {

using TagCallback = std::function<void(const protocol::payloads::Tag&)>;

// The outcome of Scan: started is false only when the start request could not be sent.
struct [[nodiscard]] ScanResult {
  bool started = false;
  common::Error error;
};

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
  // Starts a continuous search and hands every tag to callback, in this thread, until ctx
  // ends or the link fails. Does not stop the search: after a started scan call ScanStop.
  virtual ScanResult Scan(const common::ContextPtr& ctx, const TagCallback& callback) = 0;
  // Sends the stop request until the reader answers it (tag frames still streaming are
  // answered by sending it again).
  virtual common::Error ScanStop() = 0;
  // Ends the search a Scan started: sends the stop request once and hands every tag the reader
  // still sends before its answer to callback, in this thread, instead of dropping it. The wait
  // for the answer is bounded by the read deadline.
  virtual common::Error EndScan(const TagCallback& callback) = 0;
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
// Connector, read through a 512-byte buffer.
class client final : public Client {
 public:
  explicit client(std::shared_ptr<Conn> conn);

  common::Result<std::vector<float>> ReadFrequencies() override;
  common::Result<protocol::payloads::Bytes> ReadMemory(
      protocol::payloads::Bank bank, std::uint8_t address, std::uint8_t length,
      const std::optional<protocol::payloads::Filter>& filter) override;
  common::Result<protocol::payloads::Power> ReadPower() override;
  std::pair<std::string, common::Error> ReadRegion() override;
  ScanResult Scan(const common::ContextPtr& ctx, const TagCallback& callback) override;
  common::Error ScanStop() override;
  common::Error EndScan(const TagCallback& callback) override;
  common::Error SetScanMode(protocol::payloads::Mode mode) override;
  common::Error WriteFrequencies(const std::vector<float>& freq) override;
  common::Error WriteMemory(std::uint8_t address, protocol::payloads::ByteView data,
                            const std::optional<protocol::payloads::Filter>& filter) override;
  common::Error WritePower(std::uint8_t tx, std::uint8_t rx) override;
  common::Error WriteRegion(std::string_view region) override;

  // One tag from a single search.
  common::Result<protocol::payloads::Tag> SingleSearch();

 private:
  // A packet read off the link: its bytes (valid until the next read), or why none came.
  struct FrameRead {
    protocol::payloads::ByteView frame;
    // The link's failure (time-out, end of stream, ...).
    common::Error read_error;
    // What decoding said about bytes skipped before the failure, if any were.
    common::Error skipped;
  };

  common::Error send(const protocol::Packet& packet);
  // Writes the packet without dropping what has arrived before it.
  common::Error write(const protocol::Packet& packet);
  // One request/answer exchange, timed for the counts.
  common::Result<protocol::PacketPtr> request(const protocol::Packet& packet);
  common::Result<protocol::PacketPtr> exchange(const protocol::Packet& packet);
  common::Result<protocol::PacketPtr> request(common::Result<protocol::PacketPtr> packet);
  common::Error requestAwait(const protocol::Packet& packet, protocol::Command awaited);
  // The next well-delimited packet in the stream, waiting until the read deadline. During a
  // scan, each wait on the link gets a fresh deadline and ends early when scan ends.
  FrameRead readFrame(const common::Context* scan);
  // Drops what has arrived but was not asked for: the buffer and bytes waiting on the link
  // (late answers of earlier exchanges, the tail of a stopped tag stream).
  void discardPending();
  // A tag frame or stop answer read in answer to another request: what is left of an ended
  // search, skipped rather than taken for the answer.
  static bool leftOverFromSearch(protocol::Command request, protocol::payloads::ByteView frame);
  // The tag body of a successful continuous-search frame; nothing for any other frame.
  static std::optional<protocol::payloads::ByteView> tagFrameBody(
      protocol::payloads::ByteView frame);
  template <class T>
  common::Result<T> requestPayload(common::Result<protocol::PacketPtr> packet);

  std::shared_ptr<Conn> conn_;
  BufferedReader reader_;
};

// A client over conn, or nullptr when there is no connection.
std::unique_ptr<client> NewClient(std::shared_ptr<Conn> conn);

}  // namespace rfid_agent::rfid
