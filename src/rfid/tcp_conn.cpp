/*
 * Moves bytes over a non-blocking IPv4 socket and does its waiting in ppoll, so that a deadline, a
 * close or an interruption can end a wait from another thread. Read and Write try the socket first
 * and call waitReady only when it has no bytes or no room; WriteSome returns instead of waiting.
 * Whoever changes a flag or deadline stores it first and wakes the waiters second, while a waiter
 * enters first and checks second, so no change is lost between the check and the poll. Dial
 * follows the same scheme with the flag of its DialInterrupt.
 */
#include "rfid/tcp_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "common/context.h"
#include "rfid/errors.h"

namespace rfid_agent::rfid {
namespace {

// Stands for "no deadline" and is tested by equality before any arithmetic, as it is no real point
// in time.
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// Idle time before keep-alive probes start, and between probes.
constexpr int kKeepAliveSeconds = 15;

// A plain tick count fits one atomic integer, so another thread can replace a deadline without a
// lock.
std::int64_t ToTicks(Deadline t) {
  return t ? t->time_since_epoch().count() : kNoDeadline;
}

std::string EndpointText(const sockaddr_in& address) {
  IPv4 ip{};
  static_assert(sizeof(ip) == sizeof(address.sin_addr));
  // Both sides are in network byte order, so ip[0] is the first number of the dotted text; only
  // the port needs converting.
  std::memcpy(ip.data(), &address.sin_addr, sizeof(ip));
  return IPv4Text(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string SocketName(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  const int rc = peer ? ::getpeername(fd, generic, &size) : ::getsockname(fd, generic, &size);
  // A failed lookup gives an empty name, so Dial still succeeds if the peer has dropped the
  // connection by then.
  return rc == 0 ? EndpointText(address) : std::string();
}

// A timespec for the time left until ticks, or nullptr (wait without limit) for none.
const timespec* Remaining(std::int64_t ticks, timespec& storage) {
  if (ticks == kNoDeadline) return nullptr;
  const auto left = Clock::time_point(Clock::duration(ticks)) - Clock::now();
  // A deadline already passed gives zero, since ppoll rejects a negative time; the poll then looks
  // once and returns.
  const auto nanos =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  // tv_nsec must stay below one second: 2'500'000'000 ns left becomes tv_sec 2 and tv_nsec
  // 500'000'000.
  storage.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  storage.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  return &storage;
}

}  // namespace

void DialInterrupt::Raise() {
  // The flag is set before the wake: a woken Dial checks it again and would go back to waiting if
  // it still read false.
  raised_.store(true);
  waiters_.WakeAll();
}

std::string IPv4Text(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

common::Result<std::shared_ptr<TcpConn>> TcpConn::Dial(const IPv4& ip, std::uint16_t port,
                                                       std::chrono::nanoseconds timeout,
                                                       DialInterrupt* abort) {
  const std::string target = IPv4Text(ip) + ":" + std::to_string(port);
  const auto fail = [&target](common::Error cause) {
    return OpError::Make("dial", target, std::move(cause));
  };
  const auto fail_errno = [&fail](const char* call, int errno_value) {
    const common::Error sys = SystemError(errno_value);
    return fail(common::Error::Wrap(std::string(call) + ": " + sys.Message(), sys));
  };

  if (abort != nullptr && abort->Raised()) return fail(common::ErrCanceled);
  common::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return fail_errno("socket", errno);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, ip.data(), ip.size());
  // Fixed once for the whole attempt, so signals and wakes that restart the loop do not extend it:
  // with 5 s allowed and a wake after 2 s, the next poll gets 3 s.
  const Deadline deadline = calcDeadline(timeout);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on and the
    // loop below waits for its outcome.
    if (errno != EINPROGRESS) return fail_errno("connect", errno);
    // Entered for the whole attempt, before the flag is checked, so a Raise is never missed.
    std::optional<common::PollWaiters::Entry> waiting;
    if (abort != nullptr) {
      waiting.emplace(abort->waiters_);
      if (!*waiting) return fail_errno("eventfd", errno);
    }
    for (;;) {
      if (abort != nullptr && abort->Raised()) return fail(common::ErrCanceled);
      // Without an abort the second descriptor is -1, which ppoll ignores, leaving its revents at
      // zero.
      std::array<pollfd, 2> ready{
          {{socket.Get(), POLLOUT, 0}, {waiting ? waiting->Fd() : -1, POLLIN, 0}}};
      timespec storage{};
      const int rc =
          ::ppoll(ready.data(), ready.size(), Remaining(ToTicks(deadline), storage), nullptr);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail_errno("poll", errno);
      if (rc == 0) return fail(ErrTimeout);
      // A wake, perhaps one left from an earlier wait of this thread: check again.
      if ((ready[1].revents & POLLIN) != 0) {
        waiting->Drain();
        continue;
      }
      break;
    }
    // Becoming writable only means that the attempt is over. SO_ERROR tells how it went, for
    // example ECONNREFUSED from a closed port.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return fail_errno("getsockopt", errno);
    }
    if (error != 0) return fail_errno("connect", error);
  }

  // Failures of these settings leave a working connection; they are not errors.
  const int on = 1;
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds,
               sizeof kKeepAliveSeconds);
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds,
               sizeof kKeepAliveSeconds);

  // Both names are taken once and kept, because getpeername fails after the peer is gone and later
  // errors still have to name the link.
  std::string local = SocketName(socket.Get(), false);
  std::string remote = SocketName(socket.Get(), true);
  return std::make_shared<TcpConn>(std::move(socket), std::move(local), std::move(remote));
}

TcpConn::TcpConn(common::UniqueFd socket, std::string local, std::string remote)
    : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)) {
  // Zero would read as a deadline long passed, so both directions must start with the explicit
  // "none".
  read_.deadline.store(kNoDeadline);
  write_.deadline.store(kNoDeadline);
}

common::Error TcpConn::Close() {
  // The exchange lets one caller through; a second Close, even a simultaneous one, gets
  // ErrClosedConn. The flag is set before the shutdown so that a read ended by it can tell whose
  // close it was.
  if (closed_.exchange(true)) return opError("close", ErrClosedConn);
  // The shutdown alone ends a poll on the socket; the wakes make that independent of it.
  ::shutdown(socket_.Get(), SHUT_RDWR);
  read_.waiters.WakeAll();
  write_.waiters.WakeAll();
  return {};
}

void TcpConn::Interrupt() {
  interrupted_.store(true);
  read_.waiters.WakeAll();
  write_.waiters.WakeAll();
}

common::Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> buffer) {
  // recv into an empty buffer returns 0, which would be taken for the end of the stream below.
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    if (closed_.load()) return opError("read", ErrClosedConn);
    // Tried before the deadline or an interruption is looked at, so bytes that have already
    // arrived are delivered even with a passed deadline.
    const ssize_t n = ::recv(socket_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // A local shutdown also makes recv return 0; the flag separates our own Close from the
      // peer's, which is reported as a bare ErrEOF.
      if (closed_.load()) return opError("read", ErrClosedConn);
      return ErrEOF;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", SystemError(errno));
    if (common::Error err = waitReady(POLLIN, read_)) return opError("read", err);
  }
}

// Returns only when all of data is taken or on an error, which does not say how many bytes had
// gone out. If send takes 6 of 10 bytes, the next round starts at offset 6 with 4 left. The
// deadline is a point in time, so it bounds the whole write, not each round.
common::Result<std::size_t> TcpConn::Write(std::span<const std::uint8_t> data) {
  std::size_t written = 0;
  while (written < data.size()) {
    if (closed_.load()) return opError("write", ErrClosedConn);
    const ssize_t n = ::send(socket_.Get(), data.data() + written, data.size() - written,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", SystemError(errno));
    if (common::Error err = waitReady(POLLOUT, write_)) return opError("write", err);
  }
  return written;
}

// May take only part of data, and zero means no room now rather than a failure; the caller keeps
// the rest. Neither the write deadline nor Interrupt has a say here.
common::Result<std::size_t> TcpConn::WriteSome(std::span<const std::uint8_t> data) {
  for (;;) {
    if (closed_.load()) return opError("write", ErrClosedConn);
    const ssize_t n = ::send(socket_.Get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return opError("write", SystemError(errno));
  }
}

common::Error TcpConn::SetDeadline(Deadline t) {
  if (common::Error err = setDeadline(read_, t)) return err;
  return setDeadline(write_, t);
}

common::Error TcpConn::SetReadDeadline(Deadline t) {
  return setDeadline(read_, t);
}
common::Error TcpConn::SetWriteDeadline(Deadline t) {
  return setDeadline(write_, t);
}

common::Error TcpConn::setDeadline(Direction& direction, Deadline t) {
  if (closed_.load()) return opError("set deadline", ErrClosedConn);
  direction.deadline.store(ToTicks(t));
  // Only a waiting operation needs waking; one that starts later reads the new deadline.
  direction.waiters.WakeAll();
  return {};
}

// An interruption wins over a passed deadline when both hold. The caller gets the very ticks
// tested here, so its poll is bounded by the same value.
common::Error TcpConn::waitEnded(const Direction& direction, std::int64_t& ticks) const {
  if (interrupted_.load()) return common::ErrCanceled;
  ticks = direction.deadline.load();
  if (ticks != kNoDeadline && Clock::now().time_since_epoch().count() >= ticks) return ErrTimeout;
  return {};
}

common::Error TcpConn::waitReady(short events, Direction& direction) {
  std::int64_t ticks = kNoDeadline;
  // The reader loop polls with a passed deadline many times a second: that ends here, unlocked.
  if (common::Error err = waitEnded(direction, ticks)) return err;
  const common::PollWaiters::Entry waiting(direction.waiters);
  if (!waiting) return SystemError(errno);
  // Checked again once entered: a change from now on wakes the poll below.
  if (common::Error err = waitEnded(direction, ticks)) return err;
  std::array<pollfd, 2> fds{{{socket_.Get(), events, 0}, {waiting.Fd(), POLLIN, 0}}};
  timespec storage{};
  // Running out of time is not reported here: the caller tries the socket once more, and only if
  // that still fails does the next waitEnded give ErrTimeout.
  const int rc = ::ppoll(fds.data(), fds.size(), Remaining(ticks, storage), nullptr);
  if (rc < 0 && errno != EINTR) return SystemError(errno);
  if (rc > 0 && (fds[1].revents & POLLIN) != 0) waiting.Drain();
  // Whatever woke us, the caller tries again and these checks run anew.
  return {};
}

common::Error TcpConn::opError(const char* op, common::Error cause) const {
  return OpError::Make(op, local_ + "->" + remote_, std::move(cause));
}

}  // namespace rfid_agent::rfid
