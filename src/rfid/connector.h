#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "rfid/conn.h"
#include "rfid/tcp_conn.h"

namespace rfid_agent::rfid {

inline constexpr std::uint16_t DefaultTCPPort = 9000;
inline constexpr std::chrono::seconds DefaultConnectTimeout{3};
inline constexpr std::string_view DefaultReaderIp = "192.168.1.10";

// The reader's address and its current TCP connection, which it can replace. Every byte-stream
// operation passes to the current connection, so a client over the connector survives
// reconnects.
class Connector : public Conn {
 public:
  // Closes any connection first (returning that failure), then connects to Ip():Port() within
  // timeout, with keep-alive on and no-delay.
  virtual common::Error Connect(std::chrono::nanoseconds timeout) = 0;
  // Closes the current connection; closing one never opened or already closed is no failure.
  // May be repeated.
  virtual common::Error Disconnect() = 0;
  // Dotted-decimal text; empty while the connector holds no address.
  virtual std::string Ip() const = 0;
  // Accepts an IPv4 literal or an IPv6 literal mapping one; anything else (host names too)
  // leaves no address and fails with "invalid ip".
  virtual common::Error SetIp(std::string_view ip) = 0;
  // The reader's port: DefaultTCPPort unless changed (simulated readers on other ports).
  virtual std::uint16_t Port() const = 0;
  virtual void SetPort(std::uint16_t port) = 0;
  // Ends every wait on the link at once and until Resume: a connection attempt in progress or
  // started later fails, and reads and writes fail without waiting (see TcpConn::Interrupt). For
  // ending the link without waiting on a silent reader; any thread may call it, and it never
  // blocks.
  virtual void Interrupt() = 0;
  // Undoes Interrupt for the connections made from now on.
  virtual void Resume() = 0;
};

// The only Connector.
class connector final : public Connector {
 public:
  connector();

  common::Error Close() override;
  common::Error Connect(std::chrono::nanoseconds timeout) override;
  common::Error Disconnect() override;
  std::string Ip() const override;
  std::string LocalAddr() const override;
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  std::string RemoteAddr() const override;
  common::Error SetDeadline(Deadline t) override;
  common::Error SetIp(std::string_view ip) override;
  common::Error SetReadDeadline(Deadline t) override;
  common::Error SetWriteDeadline(Deadline t) override;
  common::Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  common::Result<std::size_t> WriteSome(std::span<const std::uint8_t> data) override;
  Socket CurrentSocket() override;
  std::uint16_t Port() const override;
  void SetPort(std::uint16_t port) override;
  void Interrupt() override;
  void Resume() override;

 private:
  // The current connection, or an error saying why there is none.
  common::Result<std::shared_ptr<TcpConn>> current(const char* op) const
      ABSL_LOCKS_EXCLUDED(mutex_);

  mutable common::Mutex mutex_;
  std::optional<IPv4> ip_ ABSL_GUARDED_BY(mutex_);
  std::uint16_t port_ ABSL_GUARDED_BY(mutex_) = DefaultTCPPort;
  std::shared_ptr<TcpConn> conn_ ABSL_GUARDED_BY(mutex_);
  // A connection was opened and then closed: operations report ErrClosedConn, not "no
  // connection".
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
  bool interrupted_ ABSL_GUARDED_BY(mutex_) = false;
  // Raised by Interrupt and cleared by Resume, together with interrupted_, so a dial sees an
  // interruption that came before it began. Thread-safe itself; the dial reads it unlocked.
  DialInterrupt dial_interrupt_;
};

// A connector with the default reader address and no open connection.
std::shared_ptr<Connector> NewConnector();

// The IPv4 address of an IPv4 literal or of an IPv6 literal that maps one.
std::optional<IPv4> ParseIPv4(std::string_view text);

}  // namespace rfid_agent::rfid
