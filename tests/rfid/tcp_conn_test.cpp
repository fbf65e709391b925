#include "rfid/tcp_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/process_probe.h"
#include "common/unique_fd.h"
#include "rfid/connector.h"
#include "rfid/errors.h"

namespace rfid_agent::rfid {
namespace {

using namespace std::chrono_literals;
using rfid_agent::testing::OpenDescriptors;
using rfid_agent::testing::WaitUntilBlockedInPoll;

// A listening socket on 127.0.0.1 that accepts only when asked: links wait in its backlog, so
// they hold no descriptor of this process on the listening side.
class Listener {
 public:
  explicit Listener(int backlog, int receive_buffer = 0)
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_TRUE(socket_);
    // Inherited by accepted sockets: a small window fills a writer's path quickly.
    if (receive_buffer > 0) {
      ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(socket_.Get(), generic, size), 0);
    EXPECT_EQ(::listen(socket_.Get(), backlog), 0);
    EXPECT_EQ(::getsockname(socket_.Get(), generic, &size), 0);
    port_ = ntohs(address.sin_port);
  }

  std::uint16_t Port() const { return port_; }
  common::UniqueFd Accept() const {
    return common::UniqueFd(::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  common::UniqueFd socket_;
  std::uint16_t port_ = 0;
};

std::shared_ptr<Connector> ConnectorTo(std::uint16_t port) {
  std::shared_ptr<Connector> connector = NewConnector();
  EXPECT_FALSE(connector->SetIp("127.0.0.1"));
  connector->SetPort(port);
  return connector;
}

// Waits for input until a deadline just ahead; the peer sends nothing, so this blocks in poll.
void WaitBriefly(Connector& connector) {
  ASSERT_FALSE(connector.SetReadDeadline(Clock::now() + 2ms));
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_TRUE(connector.Read(buffer).error().Is(ErrTimeout));
}

// The soft limit on descriptors (often 1024) must bound the threads, not the things: a thing
// that is not connected holds none, a connected reader only its socket, whether or not its
// link has waited.
TEST(TcpConnDescriptorTest, UnconnectedThingsHoldNoneConnectedReadersOnlyTheirSockets) {
  const Listener listener(64);
  // This thread's wake descriptor, made by its first wait, is the thread's, not a link's.
  {
    const std::shared_ptr<Connector> warm_up = ConnectorTo(listener.Port());
    ASSERT_FALSE(warm_up->Connect(1s));
    WaitBriefly(*warm_up);
    EXPECT_FALSE(warm_up->Disconnect());
  }

  const std::size_t before = OpenDescriptors();
  std::vector<std::shared_ptr<Connector>> things;
  for (int i = 0; i < 200; ++i)
    things.push_back(ConnectorTo(listener.Port()));
  EXPECT_EQ(OpenDescriptors(), before) << "200 connectors, none connected";

  constexpr std::size_t kConnected = 20;
  for (std::size_t i = 0; i < kConnected; ++i) {
    ASSERT_FALSE(things[i]->Connect(1s));
    WaitBriefly(*things[i]);
    // Interrupting and resuming a connector needs nothing of its own either.
    things[i]->Interrupt();
    things[i]->Resume();
  }
  EXPECT_EQ(OpenDescriptors(), before + kConnected) << kConnected << " connected";

  for (const auto& thing : things)
    EXPECT_FALSE(thing->Disconnect());
  EXPECT_EQ(OpenDescriptors(), before) << "all disconnected";
}

// An operation running on a thread of its own. Should a test fail while the operation still
// waits, release ends it, so that the failure does not hang the test on the thread's join.
struct Running {
  Running() = default;
  Running(Running&&) = default;
  Running& operator=(Running&&) = default;
  ~Running() {
    if (result.valid() && Waiting() && release) release();
  }

  std::future<common::Error> result;
  std::shared_ptr<std::atomic<pid_t>> tid = std::make_shared<std::atomic<pid_t>>(0);
  std::function<void()> release;

  bool Blocked() const {
    while (tid->load() == 0)
      std::this_thread::yield();
    return WaitUntilBlockedInPoll(tid->load(), 900ms);
  }
  bool Ended() { return result.wait_for(900ms) == std::future_status::ready; }
  bool Waiting() const { return result.wait_for(0s) == std::future_status::timeout; }
};

Running Start(std::function<common::Error()> op, std::function<void()> release = nullptr) {
  Running running;
  running.release = std::move(release);
  running.result = std::async(std::launch::async, [tid = running.tid, op = std::move(op)] {
    tid->store(::gettid());
    return op();
  });
  return running;
}

// Connected pairs whose writer blocks soon: small buffers on both ends, a peer that never reads.
class TcpConnWakeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (connector_) {
      EXPECT_FALSE(connector_->Disconnect());
    }
  }

  void Open() {
    if (connector_) {
      EXPECT_FALSE(connector_->Disconnect());
    }
    connector_ = ConnectorTo(listener_.Port());
    ASSERT_FALSE(connector_->Connect(1s));
    peer_ = listener_.Accept();
    ASSERT_TRUE(peer_);
    const int small = 4096;
    ::setsockopt(connector_->CurrentSocket().fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_FALSE(connector_->SetDeadline(std::nullopt));
  }

  Running Read() {
    return Start(
        [connector = connector_] {
          std::array<std::uint8_t, 64> buffer{};
          return connector->Read(buffer).error();
        },
        Release());
  }
  Running Write() {
    return Start(
        [connector = connector_] {
          const std::vector<std::uint8_t> data(16 << 20, 0x5A);
          return connector->Write(data).error();
        },
        Release());
  }
  // Shutting the socket down ends any wait on it, whatever else has failed.
  std::function<void()> Release() const {
    return [fd = connector_->CurrentSocket()] { ::shutdown(fd.fd, SHUT_RDWR); };
  }

  const Listener listener_{4, 4096};
  std::shared_ptr<Connector> connector_;
  common::UniqueFd peer_;
};

// A read and a write blocked on other threads without a deadline end at once when something
// ends their wait, and a wake that changes nothing for them (a later deadline) sends them back
// to waiting.
TEST_F(TcpConnWakeTest, BlockedReadAndWriteEndWhenTheirWaitIsEnded) {
  struct Case {
    const char* name;
    std::function<void(Connector&)> end_read;
    std::function<void(Connector&)> end_write;  // empty: end_read ends both
    const common::Error& read_error;
    const common::Error& write_error;
  };
  const std::vector<Case> cases = {
      {"deadline moved to now, one direction at a time",
       [](Connector& c) { EXPECT_FALSE(c.SetReadDeadline(Clock::now())); },
       [](Connector& c) { EXPECT_FALSE(c.SetWriteDeadline(Clock::now())); }, ErrTimeout,
       ErrTimeout},
      {"both deadlines moved", [](Connector& c) { EXPECT_FALSE(c.SetDeadline(Clock::now())); },
       nullptr, ErrTimeout, ErrTimeout},
      {"close", [](Connector& c) { EXPECT_FALSE(c.Close()); }, nullptr, ErrClosedConn,
       ErrClosedConn},
      {"interrupt", [](Connector& c) { c.Interrupt(); }, nullptr, common::ErrCanceled,
       common::ErrCanceled},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Open();
    Running read = Read();
    Running write = Write();
    ASSERT_TRUE(read.Blocked());
    ASSERT_TRUE(write.Blocked());

    // Woken for a deadline further off: both wait again (and a stale wake does not spin them).
    ASSERT_FALSE(connector_->SetDeadline(Clock::now() + 1h));
    ASSERT_TRUE(read.Blocked());
    ASSERT_TRUE(write.Blocked());
    EXPECT_TRUE(read.Waiting());
    EXPECT_TRUE(write.Waiting());

    test.end_read(*connector_);
    ASSERT_TRUE(read.Ended());
    const common::Error read_error = read.result.get();
    EXPECT_TRUE(read_error.Is(test.read_error)) << read_error.Message();
    if (test.end_write) {
      EXPECT_TRUE(write.Waiting()) << "woken with the read";
      test.end_write(*connector_);
    }
    ASSERT_TRUE(write.Ended());
    const common::Error write_error = write.result.get();
    EXPECT_TRUE(write_error.Is(test.write_error)) << write_error.Message();
  }
}

// A link that is never answered: the listener's backlog is full, so the attempt's SYN is
// dropped and the dial waits for its time-out.
class TcpConnDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(filler_->Connect(1s));
    connector_ = ConnectorTo(listener_.Port());
  }
  void TearDown() override { (void)filler_->Disconnect(); }

  const Listener listener_{0};
  std::shared_ptr<Connector> filler_ = ConnectorTo(listener_.Port());
  std::shared_ptr<Connector> connector_;
};

TEST_F(TcpConnDialTest, InterruptEndsADialInProgressAndEveryDialUntilResume) {
  Running dial = Start([connector = connector_] { return connector->Connect(10s); });
  ASSERT_TRUE(dial.Blocked()) << "the dial waits for an answer";
  connector_->Interrupt();
  ASSERT_TRUE(dial.Ended());
  const common::Error canceled = dial.result.get();
  EXPECT_TRUE(canceled.Is(common::ErrCanceled)) << canceled.Message();

  // Interrupted before it begins: fails at once, however long it may take.
  Running later = Start([connector = connector_] { return connector->Connect(10s); });
  ASSERT_TRUE(later.Ended());
  EXPECT_TRUE(later.result.get().Is(common::ErrCanceled));

  // Resumed: the dial waits again, to its own time-out and not shorter.
  connector_->Resume();
  const auto started = Clock::now();
  const common::Error timed_out = connector_->Connect(100ms);
  EXPECT_TRUE(timed_out.Is(ErrTimeout)) << timed_out.Message();
  EXPECT_GE(Clock::now() - started, 100ms);
}

}  // namespace
}  // namespace rfid_agent::rfid
