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

#include "common/context.h"
#include "rfid/errors.h"

namespace rfid_agent::rfid {
namespace {

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// Idle time before keep-alive probes start, and between probes.
constexpr int kKeepAliveSeconds = 15;

std::int64_t ToTicks(Deadline t) {
  return t ? t->time_since_epoch().count() : kNoDeadline;
}

std::string EndpointText(const sockaddr_in& address) {
  IPv4 ip{};
  static_assert(sizeof(ip) == sizeof(address.sin_addr));
  std::memcpy(ip.data(), &address.sin_addr, sizeof(ip));
  return IPv4Text(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string SocketName(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  const int rc = peer ? ::getpeername(fd, generic, &size) : ::getsockname(fd, generic, &size);
  return rc == 0 ? EndpointText(address) : std::string();
}

// A timespec for the time left until ticks, or nullptr (wait without limit) for none.
const timespec* Remaining(std::int64_t ticks, timespec& storage) {
  if (ticks == kNoDeadline) return nullptr;
  const auto left = Clock::time_point(Clock::duration(ticks)) - Clock::now();
  const auto nanos =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  storage.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  storage.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  return &storage;
}

// Sets the flag for the life of one waiting operation.
class WaitingFlag {
 public:
  explicit WaitingFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~WaitingFlag() { flag_.store(false); }
  WaitingFlag(const WaitingFlag&) = delete;
  WaitingFlag& operator=(const WaitingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

std::string IPv4Text(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

common::Result<std::shared_ptr<TcpConn>> TcpConn::Dial(const IPv4& ip, std::uint16_t port,
                                                       std::chrono::nanoseconds timeout,
                                                       const common::WakeFd* abort) {
  const std::string target = IPv4Text(ip) + ":" + std::to_string(port);
  const auto fail = [&target](common::Error cause) {
    return OpError::Make("dial", target, std::move(cause));
  };
  const auto fail_errno = [&fail](const char* call, int errno_value) {
    const common::Error sys = SystemError(errno_value);
    return fail(common::Error::Wrap(std::string(call) + ": " + sys.Message(), sys));
  };

  common::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return fail_errno("socket", errno);
  common::WakeFd read_wake = common::WakeFd::New();
  common::WakeFd write_wake = common::WakeFd::New();
  if (!read_wake || !write_wake) return fail_errno("eventfd", errno);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, ip.data(), ip.size());
  const Deadline deadline = calcDeadline(timeout);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return fail_errno("connect", errno);
    for (;;) {
      std::array<pollfd, 2> ready{{{socket.Get(), POLLOUT, 0}, {-1, POLLIN, 0}}};
      if (abort != nullptr) ready[1].fd = abort->Get();
      timespec storage{};
      const int rc =
          ::ppoll(ready.data(), ready.size(), Remaining(ToTicks(deadline), storage), nullptr);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail_errno("poll", errno);
      if (rc == 0) return fail(ErrTimeout);
      if ((ready[1].revents & POLLIN) != 0) return fail(common::ErrCanceled);
      break;
    }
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

  std::string local = SocketName(socket.Get(), false);
  std::string remote = SocketName(socket.Get(), true);
  return std::make_shared<TcpConn>(std::move(socket), std::move(read_wake), std::move(write_wake),
                                   std::move(local), std::move(remote));
}

TcpConn::TcpConn(common::UniqueFd socket, common::WakeFd read_wake, common::WakeFd write_wake,
                 std::string local, std::string remote)
    : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)) {
  read_.deadline.store(kNoDeadline);
  read_.wake = std::move(read_wake);
  write_.deadline.store(kNoDeadline);
  write_.wake = std::move(write_wake);
}

common::Error TcpConn::Close() {
  if (closed_.exchange(true)) return opError("close", ErrClosedConn);
  ::shutdown(socket_.Get(), SHUT_RDWR);
  read_.wake.Signal();
  write_.wake.Signal();
  return {};
}

void TcpConn::Interrupt() {
  interrupted_.store(true);
  read_.wake.Signal();
  write_.wake.Signal();
}

common::Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return std::size_t{0};
  const WaitingFlag waiting(read_.waiting);
  for (;;) {
    if (closed_.load()) return opError("read", ErrClosedConn);
    const ssize_t n = ::recv(socket_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (closed_.load()) return opError("read", ErrClosedConn);
      return ErrEOF;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", SystemError(errno));
    if (common::Error err = waitReady(POLLIN, read_)) return opError("read", err);
  }
}

common::Result<std::size_t> TcpConn::Write(std::span<const std::uint8_t> data) {
  const WaitingFlag waiting(write_.waiting);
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
  if (direction.waiting.load()) direction.wake.Signal();
  return {};
}

common::Error TcpConn::waitReady(short events, Direction& direction) {
  if (interrupted_.load()) return common::ErrCanceled;
  const std::int64_t ticks = direction.deadline.load();
  if (ticks != kNoDeadline && Clock::now().time_since_epoch().count() >= ticks) return ErrTimeout;
  std::array<pollfd, 2> fds{{{socket_.Get(), events, 0}, {direction.wake.Get(), POLLIN, 0}}};
  timespec storage{};
  const int rc = ::ppoll(fds.data(), fds.size(), Remaining(ticks, storage), nullptr);
  if (rc < 0 && errno != EINTR) return SystemError(errno);
  if (rc > 0 && (fds[1].revents & POLLIN) != 0) direction.wake.Drain();
  // Whatever woke us, the caller tries again and this check runs anew.
  return {};
}

common::Error TcpConn::opError(const char* op, common::Error cause) const {
  return OpError::Make(op, local_ + "->" + remote_, std::move(cause));
}

}  // namespace rfid_agent::rfid
