#include "exporter/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <list>
#include <vector>

#include "exporter/http_request.h"

namespace rfid_agent::exporter {

namespace {

using Clock = std::chrono::steady_clock;

// One client's connection: reading its request, writing the answer, then waiting for the
// client to close its end, so that closing ours does not reset the answer away.
struct Connection {
  enum class Step { Reading, Writing, Closing };

  common::UniqueFd fd;
  Step step = Step::Reading;
  Clock::time_point deadline;
  std::string received;
  std::string reply;
  std::size_t sent = 0;
};

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

std::string Render(const HttpResponse& response, bool withBody) {
  std::string text =
      "HTTP/1.0 " + std::to_string(response.status) + " " + std::string(Reason(response.status)) +
      "\r\nContent-Type: " + response.contentType +
      "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
  if (response.status == 405) text += "Allow: GET, HEAD\r\n";
  text += "\r\n";
  if (withBody) text += response.body;
  return text;
}

HttpResponse Plain(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

void SetTimeout(Connection& connection, const HttpServerLimits& limits) {
  connection.deadline = Clock::now() + limits.stepTimeout;
}

void Answer(Connection& connection, const HttpResponse& response, bool withBody,
            const HttpServerLimits& limits) {
  connection.reply = Render(response, withBody);
  connection.sent = 0;
  connection.step = Connection::Step::Writing;
  SetTimeout(connection, limits);
}

// Answers a complete or impossible request; leaves an incomplete one reading.
void Respond(Connection& connection, const HttpHandler& handler, const HttpServerLimits& limits) {
  const RequestHead head = ParseRequestHead(connection.received);
  switch (head.status) {
    case RequestHead::Status::Incomplete:
      if (connection.received.size() > limits.maxRequestBytes) {
        Answer(connection, Plain(431, "request too large\n"), true, limits);
      }
      return;
    case RequestHead::Status::Malformed:
      Answer(connection, Plain(400, "malformed request\n"), true, limits);
      return;
    case RequestHead::Status::Complete:
      break;
  }
  if (head.method != "GET" && head.method != "HEAD") {
    Answer(connection, Plain(405, "only GET and HEAD\n"), true, limits);
    return;
  }
  HttpResponse response;
  try {
    response = handler(head.path);
  } catch (const std::exception&) {
    response = Plain(500, "internal error\n");
  }
  Answer(connection, response, head.method == "GET", limits);
}

// False when the connection is to be dropped.
bool ReadSome(Connection& connection, const HttpHandler& handler, const HttpServerLimits& limits) {
  std::array<char, 4096> buffer{};
  // One byte past the limit is enough to know the request is too large.
  const std::size_t room =
      connection.step == Connection::Step::Reading
          ? std::min(buffer.size(), limits.maxRequestBytes + 1 - connection.received.size())
          : buffer.size();
  const ssize_t got = ::recv(connection.fd.Get(), buffer.data(), room, 0);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (got == 0) return false;  // closed: before a whole request, or as asked after the answer
  if (connection.step != Connection::Step::Reading) return true;  // what follows is ignored
  connection.received.append(buffer.data(), static_cast<std::size_t>(got));
  Respond(connection, handler, limits);
  return true;
}

// False when the connection is to be dropped.
bool WriteSome(Connection& connection, const HttpServerLimits& limits) {
  while (connection.sent < connection.reply.size()) {
    const ssize_t put =
        ::send(connection.fd.Get(), connection.reply.data() + connection.sent,
               connection.reply.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    connection.sent += static_cast<std::size_t>(put);
  }
  ::shutdown(connection.fd.Get(), SHUT_WR);
  connection.step = Connection::Step::Closing;
  SetTimeout(connection, limits);
  return true;
}

// False when the connection is to be dropped.
bool Expire(Connection& connection, const HttpServerLimits& limits) {
  if (Clock::now() < connection.deadline) return true;
  if (connection.step != Connection::Step::Reading) return false;
  Answer(connection, Plain(408, "no complete request in time\n"), true, limits);
  return WriteSome(connection, limits);
}

int PollTimeout(const std::list<Connection>& connections) {
  if (connections.empty()) return -1;
  Clock::time_point first = connections.front().deadline;
  for (const Connection& connection : connections)
    first = std::min(first, connection.deadline);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

common::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const ListenAddress& address,
                                                               HttpHandler handler,
                                                               HttpServerLimits limits) {
  const auto failed = [](std::string_view what) {
    return common::Error::New(std::string(what) + ": " + std::strerror(errno));
  };
  common::UniqueFd listener(
      ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return failed("socket");
  const int on = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
      0) {
    return failed("bind");
  }
  if (::listen(listener.Get(), 16) != 0) return failed("listen");
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return failed("getsockname");
  }
  common::WakeFd wake = common::WakeFd::New();
  if (!wake) return failed("eventfd");
  return std::unique_ptr<HttpServer>(new HttpServer(
      std::move(listener), std::move(wake), AddressText(bound), std::move(handler), limits));
}

HttpServer::HttpServer(common::UniqueFd listener, common::WakeFd wake, std::string address,
                       HttpHandler handler, HttpServerLimits limits)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      address_(std::move(address)),
      handler_(std::move(handler)),
      limits_(limits),
      thread_([this](const std::stop_token& stop) { serve(stop); }) {}

HttpServer::~HttpServer() = default;

void HttpServer::serve(const std::stop_token& stop) {
  const std::stop_callback wakeOnStop(stop, [this] { wake_.Signal(); });
  std::list<Connection> connections;
  std::vector<pollfd> polled;
  while (!stop.stop_requested()) {
    polled.clear();
    polled.push_back({wake_.Get(), POLLIN, 0});
    const bool accepting = connections.size() < limits_.maxClients;
    polled.push_back({accepting ? listener_.Get() : -1, POLLIN, 0});
    for (const Connection& connection : connections) {
      const short events = connection.step == Connection::Step::Writing ? POLLOUT : POLLIN;
      polled.push_back({connection.fd.Get(), events, 0});
    }
    const int ready = ::poll(polled.data(), polled.size(), PollTimeout(connections));
    if (ready < 0 && errno != EINTR) return;
    if (stop.stop_requested()) return;

    // The poll's entries follow the list's order; clients accepted below are polled next time.
    auto entry = polled.begin() + 2;
    for (auto it = connections.begin(); it != connections.end(); ++entry) {
      Connection& connection = *it;
      bool keep = true;
      if (entry->revents & (POLLERR | POLLNVAL)) {
        keep = false;
      } else if (entry->revents & (POLLIN | POLLHUP)) {
        keep = ReadSome(connection, handler_, limits_);
      } else if (entry->revents & POLLOUT) {
        keep = WriteSome(connection, limits_);
      }
      // An answer made on reading goes out at once when the socket takes it.
      if (keep && connection.step == Connection::Step::Writing) {
        keep = WriteSome(connection, limits_);
      }
      if (keep) keep = Expire(connection, limits_);
      it = keep ? std::next(it) : connections.erase(it);
    }

    if (accepting && (polled[1].revents & POLLIN)) {
      while (connections.size() < limits_.maxClients) {
        common::UniqueFd client(
            ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) break;
        Connection& added = connections.emplace_back();
        added.fd = std::move(client);
        SetTimeout(added, limits_);
      }
    }
  }
}

}  // namespace rfid_agent::exporter
