#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/poll_waiters.h"
#include "common/unique_fd.h"
#include "rfid/conn.h"

namespace rfid_agent::rfid {

using IPv4 = std::array<std::uint8_t, 4>;

// Dotted-decimal text of an address.
std::string IPv4Text(const IPv4& ip);

// Ends connection attempts from another thread: once raised, an attempt in progress fails at
// once and every later one fails before it begins, until cleared. Holds no descriptor; any thread
// may raise or clear it, and neither blocks.
class DialInterrupt {
 public:
  void Raise();
  void Clear() { raised_.store(false); }
  bool Raised() const { return raised_.load(); }

 private:
  friend class TcpConn;

  std::atomic<bool> raised_{false};
  common::PollWaiters waiters_;
};

// One open TCP connection over IPv4: non-blocking socket, waits bounded by poll, writes that
// never raise SIGPIPE. Deadline changes, Close and Interrupt wake a waiting read or write at
// once. The socket is the connection's only descriptor: a waiting thread is woken through its
// own (see common::PollWaiters), so links cost no descriptors beyond their sockets.
class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  // Connects to ip:port within timeout (no limit when it is not positive), then switches
  // keep-alive on and the small-packet delay off. While abort is raised (before the attempt or
  // during it) the attempt fails at once with ErrCanceled.
  static common::Result<std::shared_ptr<TcpConn>> Dial(const IPv4& ip, std::uint16_t port,
                                                       std::chrono::nanoseconds timeout,
                                                       DialInterrupt* abort = nullptr);

  TcpConn(common::UniqueFd socket, std::string local, std::string remote);
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn() override = default;

  // Shuts the connection down and wakes every waiting operation; the descriptor itself is
  // released with the object, so a racing operation never touches a reused descriptor.
  common::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  std::string RemoteAddr() const override { return remote_; }
  common::Error SetDeadline(Deadline t) override;
  common::Error SetReadDeadline(Deadline t) override;
  common::Error SetWriteDeadline(Deadline t) override;
  common::Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  common::Result<std::size_t> WriteSome(std::span<const std::uint8_t> data) override;
  Socket CurrentSocket() override { return {shared_from_this(), socket_.Get()}; }
  // Ends every wait at once, now and from now on, whatever the deadlines say: reads and writes
  // still move what the socket has ready, then fail with ErrCanceled instead of waiting. For an
  // owner that is going away and must not wait on a silent peer; any thread may call it.
  void Interrupt();

 private:
  // One direction's deadline and the threads waiting on it.
  struct Direction {
    std::atomic<std::int64_t> deadline;
    common::PollWaiters waiters;
  };

  common::Error setDeadline(Direction& direction, Deadline t);
  // Waits until the socket is ready for events, the direction's deadline changes or passes,
  // or the connection is closed or interrupted; ErrTimeout once the deadline has passed,
  // ErrCanceled once interrupted. Returns without entering the waiters when either holds
  // already, so a read with a passed deadline takes no lock.
  common::Error waitReady(short events, Direction& direction);
  // ErrCanceled once interrupted, ErrTimeout once the direction's deadline has passed; otherwise
  // none, with the deadline in ticks.
  common::Error waitEnded(const Direction& direction, std::int64_t& ticks) const;
  common::Error opError(const char* op, common::Error cause) const;

  common::UniqueFd socket_;
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> interrupted_{false};
  Direction read_;
  Direction write_;
};

}  // namespace rfid_agent::rfid
