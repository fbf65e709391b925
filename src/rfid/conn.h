#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "common/result.h"
#include "rfid/deadline.h"

namespace rfid_agent::rfid {

// A byte-stream connection with per-direction deadlines. The deadline setters and Close may be
// called from any thread while a read or write waits: the wait then ends at the new deadline
// (at once when it has passed) or with ErrClosedConn.
class Conn {
 public:
  // The connection that carries the bytes now and its socket, for an event loop to wait on. The
  // socket stays open for as long as conn is held.
  struct Socket {
    std::shared_ptr<Conn> conn;
    int fd = -1;
  };

  virtual ~Conn() = default;

  virtual common::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  // Waits for at least one byte until the read deadline. Bytes already received are returned
  // even when the deadline has passed, so a passed deadline makes Read a non-blocking poll.
  // ErrEOF (as is) once the peer has closed its side; errors of the link are Is() ErrTimeout,
  // ErrClosedConn or carry the system's errno.
  virtual common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual common::Error SetDeadline(Deadline t) = 0;
  virtual common::Error SetReadDeadline(Deadline t) = 0;
  virtual common::Error SetWriteDeadline(Deadline t) = 0;
  // Writes every byte unless the write deadline passes or the link fails first.
  virtual common::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  // Writes what the link takes now, never waiting: 0 when it has no room. For an event loop,
  // which waits for room itself.
  virtual common::Result<std::size_t> WriteSome(std::span<const std::uint8_t> data) = 0;
  // The socket under this connection; none (fd -1) for a connection without one of its own.
  virtual Socket CurrentSocket() { return {}; }
};

}  // namespace rfid_agent::rfid
