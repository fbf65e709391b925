/*
 * Runs the HTTP server on real loopback sockets and checks what clients see: statuses, size
 * limits, deadlines, sharing of slots and shutdown. Each server test starts its own instance on a
 * port the system picks, asks it for its address and connects there, so tests do not compete for a
 * fixed port. Timeouts are set either far beyond the test or very short, which shows whether a
 * deadline or some other rule produced the result. The last test parses listen addresses without
 * opening a socket.
 */
#include "exporter/http_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "exporter/http_client.h"

namespace rfid_agent::exporter {
namespace {

using namespace std::chrono_literals;
using testing::ConnectTo;
using testing::HttpGet;
using testing::SendRaw;

// A handler that names the path it was asked for.
HttpResponse Echo(std::string_view path) {
  if (path == "/missing") return {404, "text/plain", "not here\n"};
  return {200, "text/plain", "path " + std::string(path) + "\n"};
}

// Port 0 lets the system choose a free port, so callers must use Address() to learn it. ASSERT
// macros need a void function, so a failed start is recorded here and returned as null; each
// caller has to check the pointer before using it.
std::unique_ptr<HttpServer> Serve(HttpServerLimits limits = {}) {
  auto address = ParseListenAddress("127.0.0.1:0");
  EXPECT_TRUE(address.ok());
  auto server = HttpServer::Listen(*address, Echo, limits);
  EXPECT_TRUE(server.ok()) << server.error().Message();
  return server.ok() ? std::move(server).value() : nullptr;
}

TEST(HttpServerTest, AnswersEachRequestByStatus) {
  // The 300 filler bytes of the last case exceed this limit by themselves, while the other
  // requests stay well below it.
  const auto server = Serve({.maxRequestBytes = 256});
  ASSERT_TRUE(server);
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200, "path /metrics\n"},
      {"GET /missing HTTP/1.0\r\n\r\n", 404, "not here\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 405, "only GET and HEAD\n"},
      {"hello\r\n", 400, "malformed request\n"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431,
       "request too large\n"},
  };
  for (const Case& c : cases) {
    const testing::HttpReply reply = SendRaw(server->Address(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.request << "\n" << reply.raw;
    EXPECT_EQ(reply.body, c.body) << c.request;
    EXPECT_NE(reply.raw.find("Content-Length: " + std::to_string(c.body.size())), std::string::npos)
        << reply.raw;
  }
  // HEAD: GET's head without the body.
  const testing::HttpReply head = SendRaw(server->Address(), "HEAD /metrics HTTP/1.0\r\n\r\n");
  // The length still describes the body GET would send: "path /metrics\n" is 5 + 8 + 1 = 14 bytes.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.raw.find("Content-Length: 14\r\n"), std::string::npos) << head.raw;
}

TEST(HttpServerTest, ASilentClientHoldsUpNeitherOthersNorTheEnd) {
  // With 60 seconds per step, no deadline can free the server from the two stuck clients within
  // the test.
  auto server = Serve({.stepTimeout = 60s});
  ASSERT_TRUE(server);
  const common::UniqueFd silent = ConnectTo(server->Address());
  ASSERT_TRUE(silent);
  const common::UniqueFd half = ConnectTo(server->Address());
  ASSERT_TRUE(half);
  ASSERT_GT(::send(half.Get(), "GET /metr", 9, MSG_NOSIGNAL), 0);

  EXPECT_EQ(HttpGet(server->Address(), "/healthz").status, 200);

  // The server goes while both still hold their connections.
  std::mutex mutex;
  std::condition_variable ended;
  bool gone = false;
  // Destroying the server on its own thread lets the test time it. The thread is declared after
  // the mutex, condition and flag it uses, so it is joined before they are destroyed.
  std::jthread stopper([&] {
    server.reset();
    const std::lock_guard lock(mutex);
    gone = true;
    ended.notify_all();
  });
  // Declared after stopper, the lock is released before stopper is joined; the other way round, a
  // timed-out wait would leave stopper blocked on the mutex. The predicate also covers a server
  // that is gone before the wait begins.
  std::unique_lock lock(mutex);
  EXPECT_TRUE(ended.wait_for(lock, 900ms, [&] { return gone; }));
}

TEST(HttpServerTest, AClientThatSendsNothingIsToldSoAtItsDeadline) {
  const auto server = Serve({.stepTimeout = 100ms});
  ASSERT_TRUE(server);
  // The request line is whole but the blank line never comes, so the head stays incomplete. The
  // client's default 900 ms outlast the server's 100 ms, leaving time to read the 408.
  const testing::HttpReply reply = SendRaw(server->Address(), "GET /metrics HTTP/1.1\r\n");
  EXPECT_EQ(reply.status, 408) << reply.raw;
  EXPECT_EQ(reply.body, "no complete request in time\n");
  // And the next client is served as usual.
  EXPECT_EQ(HttpGet(server->Address(), "/x").body, "path /x\n");
}

TEST(HttpServerTest, ClientsBeyondTheLimitWaitTheirTurn) {
  const auto server = Serve({.stepTimeout = 60s, .maxClients = 2});
  ASSERT_TRUE(server);
  std::vector<std::jthread> clients;
  std::mutex mutex;
  std::vector<int> statuses;
  // Six clients share two slots, so at least four must wait, and a refused or forgotten one would
  // show up as a status other than 200.
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      const int status = HttpGet(server->Address(), "/x").status;
      const std::lock_guard lock(mutex);
      statuses.push_back(status);
    });
  }
  // Destroying the jthreads joins them, so statuses is complete and can be read without the lock.
  clients.clear();
  EXPECT_EQ(statuses, std::vector<int>(6, 200));
}

TEST(HttpServerTest, IdleClientsInEverySlotCannotStarveAClientThatAsks) {
  struct Case {
    const char* name;
    std::string sent;  // what each idle client sends before it goes quiet
    bool answered;     // it has a whole request, so it is answered and then never closes
  };
  const Case cases[] = {
      {"silent", "", false},
      {"half a head", "GET /metr", false},
      {"answered, never closing", "GET /healthz HTTP/1.0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    // Only the slots' policy can make room: no deadline ends within the test.
    const auto server = Serve({.stepTimeout = 60s, .idleAfter = 50ms});
    ASSERT_TRUE(server);
    std::vector<common::UniqueFd> idle;
    // Serve was given no maxClients, so the default read here is the number of slots to fill. The
    // vector keeps every connection open during the probes.
    for (std::size_t i = 0; i < HttpServerLimits{}.maxClients; ++i) {
      idle.push_back(ConnectTo(server->Address()));
      ASSERT_TRUE(idle.back()) << c.name;
      if (!c.sent.empty()) {
        ASSERT_GT(::send(idle.back().Get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), 0);
      }
    }
    for (int probe = 0; probe < 3; ++probe) {
      EXPECT_EQ(HttpGet(server->Address(), "/healthz").status, 200)
          << c.name << ", probe " << probe;
    }
    // A client whose slot was taken after its answer still reads that answer whole.
    if (c.answered) {
      // The oldest idle connection is read only now, after the probes, so its answer had to
      // survive in the socket.
      const testing::HttpReply first = testing::Receive(idle.front());
      EXPECT_EQ(first.status, 200) << first.raw;
      EXPECT_EQ(first.body, "path /healthz\n") << first.raw;
    }
  }
}

TEST(HttpServerTest, AHeadOfAtMostEightKibibytesIsTaken) {
  const auto server = Serve();
  ASSERT_TRUE(server);
  // A request whose head, blank line included, is exactly size bytes.
  const auto requestOfSize = [](std::size_t size) {
    const std::string start = "GET /x HTTP/1.0\r\nX-Fill: ";
    const std::string end = "\r\n\r\n";
    // The fixed parts take 25 + 4 bytes, so size 8192 gets 8163 filler bytes. A size below 29
    // would wrap the unsigned subtraction.
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  const std::pair<std::size_t, int> cases[] = {
      {8191, 200}, {8192, 200}, {8193, 431}, {8194, 431}, {9000, 431}};
  for (const auto& [size, status] : cases) {
    const std::string request = requestOfSize(size);
    ASSERT_EQ(request.size(), size);
    EXPECT_EQ(SendRaw(server->Address(), request).status, status) << size << " bytes";
  }
}

TEST(HttpServerTest, AnAddressInUseIsAnErrorNamingTheStep) {
  const auto first = Serve();
  ASSERT_TRUE(first);
  // Address() carries the real port; asking for port 0 again would simply get another free one and
  // no conflict.
  const auto taken = ParseListenAddress(first->Address());
  ASSERT_TRUE(taken.ok());
  const auto second = HttpServer::Listen(*taken, Echo);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "bind: Address already in use");
}

TEST(ListenAddressTest, TakesNumericHostsAndPortsOnly) {
  // 65535 is the highest port accepted and 65536 the first refused. An IPv6 host needs brackets,
  // since in "::1:9464" the port cannot be told from the address.
  for (const std::string good : {"127.0.0.1:9464", "0.0.0.0:0", "[::1]:9464", "127.0.0.2:65535"}) {
    EXPECT_TRUE(ParseListenAddress(good).ok()) << good;
  }
  for (const std::string bad :
       {"", "127.0.0.1", "127.0.0.1:", ":9464", "localhost:9464", "127.0.0.1:65536", "127.0.0.1:-1",
        "127.0.0.1:94x", "::1:9464", "[::1]", "[localhost]:9464", "http://127.0.0.1:9464"}) {
    const auto parsed = ParseListenAddress(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().Message(),
              "expects host:port with a numeric IP address (for example 127.0.0.1:9464)");
  }
  const auto parsed = ParseListenAddress("127.0.0.3:9464");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(AddressText(parsed->address), "127.0.0.3:9464");
}

}  // namespace
}  // namespace rfid_agent::exporter
