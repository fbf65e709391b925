#include "exporter/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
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
  Clock::time_point accepted;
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
  if (head.length > limits.maxRequestBytes) {
    Answer(connection, Plain(431, "request too large\n"), true, limits);
    return;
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

// Reads and drops what the client sent after its request, so that closing does not reset the
// connection and take the answer with it.
void Drain(const Connection& connection) {
  std::array<char, 4096> buffer{};
  for (int reads = 0; reads < 16; ++reads) {
    if (::recv(connection.fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) return;
  }
}

// False when the connection is to be dropped. A client that has not sent a whole head in time
// is told so and closed at once: it gets no further step to hold its slot with.
bool Expire(Connection& connection, const HttpServerLimits& limits) {
  if (Clock::now() < connection.deadline) return true;
  if (connection.step != Connection::Step::Reading) return false;
  Answer(connection, Plain(408, "no complete request in time\n"), true, limits);
  WriteSome(connection, limits);
  Drain(connection);
  return false;
}

// When a client still without a whole head counts as idle.
Clock::time_point IdleFrom(const Connection& connection, const HttpServerLimits& limits) {
  return connection.accepted + limits.idleAfter;
}

// The connection whose slot a new client may take: one that has its answer, else the oldest
// one still without a whole head after idleAfter; end() when every client is busy.
std::list<Connection>::iterator Evictable(std::list<Connection>& connections, Clock::time_point now,
                                          const HttpServerLimits& limits) {
  const auto answered = std::find_if(connections.begin(), connections.end(), [](const auto& c) {
    return c.step == Connection::Step::Closing;
  });
  if (answered != connections.end()) return answered;
  // The list is in the order of accepting, so the first idle one waited longest.
  return std::find_if(connections.begin(), connections.end(), [&](const Connection& c) {
    return c.step == Connection::Step::Reading && IdleFrom(c, limits) <= now;
  });
}

// The next time something is due: a deadline, or, with every slot taken, a client becoming
// idle so that its slot can go to one waiting.
int PollTimeout(const std::list<Connection>& connections, const HttpServerLimits& limits,
                Clock::time_point now) {
  if (connections.empty()) return -1;
  const bool full = connections.size() >= limits.maxClients;
  Clock::time_point first = connections.front().deadline;
  for (const Connection& connection : connections) {
    first = std::min(first, connection.deadline);
    // Once idle, the client's slot is on offer and the listening socket wakes the poll.
    if (full && connection.step == Connection::Step::Reading &&
        IdleFrom(connection, limits) > now) {
      first = std::min(first, IdleFrom(connection, limits));
    }
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - now);
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Takes the clients waiting to be accepted while there is a slot, or an idle client's slot, for
// them; the rest stay in the listen queue.
void AcceptClients(int listener, std::list<Connection>& connections,
                   const HttpServerLimits& limits) {
  while (true) {
    auto idle = connections.end();
    if (connections.size() >= limits.maxClients) {
      idle = Evictable(connections, Clock::now(), limits);
      if (idle == connections.end()) return;
    }
    common::UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client) return;
    if (idle != connections.end()) {
      if (idle->step == Connection::Step::Closing) Drain(*idle);
      connections.erase(idle);
    }
    Connection& added = connections.emplace_back();
    added.fd = std::move(client);
    added.accepted = Clock::now();
    SetTimeout(added, limits);
  }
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
  // The longest listen queue the system allows (Linux caps the request at net.core.somaxconn):
  // with a short one the kernel drops the connection attempts of a burst of scrapes and probes
  // beyond it, and each retries only a second or more later.
  if (::listen(listener.Get(), std::numeric_limits<int>::max()) != 0) return failed("listen");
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
    const Clock::time_point now = Clock::now();
    const bool accepting = connections.size() < limits_.maxClients ||
                           Evictable(connections, now, limits_) != connections.end();
    polled.clear();
    polled.push_back({wake_.Get(), POLLIN, 0});
    polled.push_back({accepting ? listener_.Get() : -1, POLLIN, 0});
    for (const Connection& connection : connections) {
      const short events = connection.step == Connection::Step::Writing ? POLLOUT : POLLIN;
      polled.push_back({connection.fd.Get(), events, 0});
    }
    const int ready = ::poll(polled.data(), polled.size(), PollTimeout(connections, limits_, now));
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
      AcceptClients(listener_.Get(), connections, limits_);
    }
  }
}

}  // namespace rfid_agent::exporter
