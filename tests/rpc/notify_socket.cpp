/*
 * Gives tests a Unix datagram socket that receives the notifications a process sends to its
 * service manager. The constructor binds the socket and only then changes the environment, so code
 * that reads NOTIFY_SOCKET afterwards sends its messages here. The waiting methods all read
 * through Receive, which takes datagrams off the queue: what one call skips, a later call cannot
 * see.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace rfid_agent::rpc::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer from getenv. No value in previous_
  // means the variable was unset, which differs from set but empty.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

NotifySocket::NotifySocket(std::optional<std::chrono::microseconds> watchdog) {
  std::string directory = "/tmp/rfid-notify-XXXXXX";
  // mkdtemp replaces the six X in place. Each early return leaves fd_ at -1 and the environment
  // untouched.
  if (::mkdtemp(directory.data()) == nullptr) return;
  directory_ = directory;
  path_ = directory_ + "/notify";

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  notifySocket_.emplace("NOTIFY_SOCKET", path_);
  std::optional<std::string> usec;
  if (watchdog) usec = std::to_string(watchdog->count());
  watchdogUsec_.emplace("WATCHDOG_USEC", usec);
  watchdogPid_.emplace("WATCHDOG_PID", std::nullopt);
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The socket file goes first, because rmdir removes only an empty directory.
  if (!directory_.empty()) ::rmdir(directory_.c_str());
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd ready{fd_, POLLIN, 0};
  // A negative timeout would make poll wait without end, so callers that compute the time left
  // check it first.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::array<char, 4096> buffer{};
  const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (size < 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

bool NotifySocket::WaitFor(std::string_view message, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    const std::optional<std::string> received = Receive(left);
    if (!received) return false;
    if (*received == message) return true;
  }
}

bool NotifySocket::WaitForQuiet(std::chrono::milliseconds quiet,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starts a window only if all of it fits. With quiet at 100 ms and timeout at 300 ms, a datagram
  // at 150 ms opens a window to 250 ms, but one at 220 ms ends the wait with false.
  while (std::chrono::steady_clock::now() + quiet <= deadline) {
    if (!Receive(quiet)) return true;
  }
  return false;
}

bool NotifySocket::WaitForCount(std::string_view message, std::size_t count,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One deadline covers all the messages. WaitFor drops other datagrams in between, and a count of
  // 0 succeeds without reading.
  for (std::size_t seen = 0; seen < count; ++seen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0 || !WaitFor(message, left)) return false;
  }
  return true;
}

std::vector<std::string> NotifySocket::Drain() {
  std::vector<std::string> messages;
  while (std::optional<std::string> message = Receive(std::chrono::milliseconds(0))) {
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace rfid_agent::rpc::testing
