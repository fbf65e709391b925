/*
 * Plays the client side of an HTTP exchange over loopback TCP sockets, so tests can send malformed
 * or partial requests as raw bytes. An address is parsed, connected, written to and then read
 * until the peer closes or the time runs out. A failed connection or read shows up as an empty or
 * partial reply, while an address that is not loopback throws.
 */
#include "exporter/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace rfid_agent::testing {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  // Tests talk to this machine only.
  if (colon == std::string::npos || host.rfind("127.", 0) != 0) {
    throw std::invalid_argument("not a loopback address: " + address);
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) {
    throw std::invalid_argument("not an address: " + address);
  }
  return target;
}

}  // namespace

common::UniqueFd ConnectTo(const std::string& address) {
  const sockaddr_in target = Loopback(address);
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return {};
  }
  return fd;
}

HttpReply SendRaw(const std::string& address, std::string_view request,
                  std::chrono::milliseconds timeout) {
  const common::UniqueFd fd = ConnectTo(address);
  if (!fd) return {};
  // send may take part of the bytes, so each round resumes at sent. MSG_NOSIGNAL turns a closed
  // peer into an error return instead of a SIGPIPE, which would end the test process.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t put =
        ::send(fd.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) break;  // the server may answer and close before taking everything
    sent += static_cast<std::size_t>(put);
  }
  return Receive(fd, timeout);
}

HttpReply Receive(const common::UniqueFd& fd, std::chrono::milliseconds timeout) {
  HttpReply reply;
  // One deadline covers the whole reply, so a server that trickles bytes cannot extend the wait.
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait forever.
    if (left <= 0) break;
    pollfd readable{fd.Get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t got = ::recv(fd.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.raw.append(buffer, static_cast<std::size_t>(got));
  }
  // "HTTP/1.0 200 OK\r\n...\r\n\r\nbody"
  if (reply.raw.rfind("HTTP/1.", 0) == 0 && reply.raw.size() > 12) {
    // In "HTTP/1.0 200 OK" the version and its space fill offsets 0 to 8, so the code is the three
    // characters from 9.
    reply.status = std::stoi(reply.raw.substr(9, 3));
  }
  if (const std::size_t head = reply.raw.find("\r\n\r\n"); head != std::string::npos) {
    reply.body = reply.raw.substr(head + 4);
  }
  return reply;
}

HttpReply HttpGet(const std::string& address, const std::string& path) {
  return SendRaw(address, "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n");
}

}  // namespace rfid_agent::testing
