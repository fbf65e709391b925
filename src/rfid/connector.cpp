/*
 * Keeps one replaceable TCP connection behind a mutex and passes the byte-stream calls on to it.
 * Reads, writes and deadline changes take a shared reference under the lock and run after it is
 * released, so a waiting read does not hold up Close, Interrupt or a new deadline. Connect drops
 * the old connection, dials without the lock and stores the result only if no interruption is in
 * force. An interruption is kept twice, as a flag checked under the mutex and as an object handed
 * to the dial, and both stay set until Resume.
 */
#include "rfid/connector.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "common/context.h"
#include "rfid/errors.h"

namespace rfid_agent::rfid {

std::optional<IPv4> ParseIPv4(std::string_view text) {
  // inet_pton stops at a NUL; the text must be the literal and nothing more.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a NUL, which inet_pton relies on.
  const std::string literal(text);
  IPv4 ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    std::memcpy(ip.data(), &v4, ip.size());
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    // A mapped address carries its IPv4 part in the last four of its 16 bytes, already in network
    // order.
    std::memcpy(ip.data(), &v6.s6_addr[12], ip.size());
    return ip;
  }
  return std::nullopt;
}

connector::connector() : ip_(ParseIPv4(DefaultReaderIp)) {}

// The returned reference keeps the connection alive for the caller even if Close or Connect
// replaces conn_ meanwhile.
common::Result<std::shared_ptr<TcpConn>> connector::current(const char* op) const {
  const common::MutexLock lock(mutex_);
  if (conn_) return conn_;
  return OpError::Make(op, "", closed_ ? ErrClosedConn : ErrInvalidArgument);
}

common::Error connector::Close() {
  std::shared_ptr<TcpConn> conn;
  {
    const common::MutexLock lock(mutex_);
    if (!conn_) return OpError::Make("close", "", closed_ ? ErrClosedConn : ErrInvalidArgument);
    // The object goes once its last user is done; later operations see a closed connection.
    conn = std::exchange(conn_, nullptr);
    closed_ = true;
  }
  // Closed through the local reference with the lock released, so other callers need not wait for
  // it.
  return conn->Close();
}

common::Error connector::Connect(std::chrono::nanoseconds timeout) {
  if (common::Error err = Disconnect()) return err;
  std::optional<IPv4> ip;
  std::uint16_t port = 0;
  {
    const common::MutexLock lock(mutex_);
    // Copied for this attempt: a SetIp or SetPort during the dial counts from the next Connect on.
    ip = ip_;
    port = port_;
    // If this attempt fails, later operations report ErrInvalidArgument instead of ErrClosedConn.
    closed_ = false;
  }
  if (!ip) {
    return OpError::Make("dial", ":" + std::to_string(port), common::Error::New("missing address"));
  }
  const std::string target = IPv4Text(*ip) + ":" + std::to_string(port);
  common::Result<std::shared_ptr<TcpConn>> conn =
      TcpConn::Dial(*ip, port, timeout, &dial_interrupt_);
  if (!conn.ok()) return conn.error();
  {
    const common::MutexLock lock(mutex_);
    // An Interrupt during the dial found conn_ still null and had no connection to interrupt.
    // Checking the flag under the lock that stores conn_ closes that gap: Interrupt either came
    // first and is seen here, or comes later and finds the connection.
    if (!interrupted_) {
      conn_ = std::move(conn).value();
      return {};
    }
  }
  // Interrupted while the dial finished: the connection is not kept.
  (void)(*conn)->Close();
  return OpError::Make("dial", target, common::ErrCanceled);
}

// Leaves conn_ alone, so a connection that was already interrupted has to be replaced through
// Connect.
void connector::Resume() {
  const common::MutexLock lock(mutex_);
  interrupted_ = false;
  dial_interrupt_.Clear();
}

void connector::Interrupt() {
  std::shared_ptr<TcpConn> conn;
  {
    const common::MutexLock lock(mutex_);
    interrupted_ = true;
    // Under the lock, so that a Resume cannot come between the two flags.
    dial_interrupt_.Raise();
    conn = conn_;
  }
  if (conn) conn->Interrupt();
}

common::Error connector::Disconnect() {
  const common::Error err = Close();
  if (!err) return {};
  // Closing what was never opened, or is closed already, leaves the state asked for.
  if (err.Is(ErrInvalidArgument) || ErrnoOf(err) == EINVAL || err.Is(ErrClosedConn)) return {};
  // Close lets go of conn_ before the socket's own close can fail, so the connector is
  // disconnected even then.
  if (const auto* op = err.As<OpError>(); op && op->Op() == "close") return {};
  return err;
}

std::string connector::Ip() const {
  const common::MutexLock lock(mutex_);
  return ip_ ? IPv4Text(*ip_) : std::string();
}

// A failed parse also clears the previous address, so the next Connect fails with "missing
// address".
common::Error connector::SetIp(std::string_view ip) {
  const std::optional<IPv4> parsed = ParseIPv4(ip);
  const common::MutexLock lock(mutex_);
  ip_ = parsed;
  if (!parsed) return common::Error::New("invalid ip");
  return {};
}

std::uint16_t connector::Port() const {
  const common::MutexLock lock(mutex_);
  return port_;
}

void connector::SetPort(std::uint16_t port) {
  const common::MutexLock lock(mutex_);
  port_ = port;
}

std::string connector::LocalAddr() const {
  const common::MutexLock lock(mutex_);
  return conn_ ? conn_->LocalAddr() : std::string();
}

std::string connector::RemoteAddr() const {
  const common::MutexLock lock(mutex_);
  return conn_ ? conn_->RemoteAddr() : std::string();
}

// The connection is chosen once per call: a Connect during a waiting read does not move that read
// to the new one.
common::Result<std::size_t> connector::Read(std::span<std::uint8_t> buffer) {
  auto conn = current("read");
  if (!conn.ok()) return conn.error();
  return (*conn)->Read(buffer);
}

common::Result<std::size_t> connector::Write(std::span<const std::uint8_t> data) {
  auto conn = current("write");
  if (!conn.ok()) return conn.error();
  return (*conn)->Write(data);
}

common::Result<std::size_t> connector::WriteSome(std::span<const std::uint8_t> data) {
  auto conn = current("write");
  if (!conn.ok()) return conn.error();
  return (*conn)->WriteSome(data);
}

// The answer holds for the present connection only, so an event loop must ask again after a
// reconnect.
Conn::Socket connector::CurrentSocket() {
  const common::MutexLock lock(mutex_);
  return conn_ ? conn_->CurrentSocket() : Socket{};
}

// The deadline is not remembered here, so it has to be set again after Connect.
common::Error connector::SetDeadline(Deadline t) {
  auto conn = current("set deadline");
  if (!conn.ok()) return conn.error();
  return (*conn)->SetDeadline(t);
}

common::Error connector::SetReadDeadline(Deadline t) {
  auto conn = current("set deadline");
  if (!conn.ok()) return conn.error();
  return (*conn)->SetReadDeadline(t);
}

common::Error connector::SetWriteDeadline(Deadline t) {
  auto conn = current("set deadline");
  if (!conn.ok()) return conn.error();
  return (*conn)->SetWriteDeadline(t);
}

std::shared_ptr<Connector> NewConnector() {
  return std::make_shared<connector>();
}

}  // namespace rfid_agent::rfid
