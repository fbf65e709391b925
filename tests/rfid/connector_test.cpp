/*
 * Exercises the connector's life against simulated readers on loopback addresses: choosing an
 * address, connecting, losing or replacing the connection, interrupting and resuming. Clients are
 * built on a connector rather than on one connection, so several tests reconnect or change the
 * address and then go on using the same client. Errors convert to true, so EXPECT_FALSE on a call
 * means that it succeeded.
 */
#include "rfid/connector.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/context.h"
#include "rfid/client.h"
#include "rfid/errors.h"
#include "sim_fixture.h"

namespace rfid_agent::rfid {
namespace {

using testing::SimTest;
using namespace std::chrono_literals;

TEST(ConnectorTest, NewConnectorHoldsTheDefaultAddressAndNoConnection) {
  const std::shared_ptr<Connector> connector = NewConnector();
  EXPECT_EQ(connector->Ip(), "192.168.1.10");
  EXPECT_EQ(connector->Port(), DefaultTCPPort);
  EXPECT_EQ(connector->RemoteAddr(), "");
  // Nothing to close is no failure, however often.
  EXPECT_FALSE(connector->Disconnect());
  EXPECT_FALSE(connector->Disconnect());
  // Unlike Disconnect, Close reports a missing connection. One that was never made gives
  // ErrInvalidArgument here, while one already disconnected gives ErrClosedConn in the reconnect
  // test below.
  EXPECT_TRUE(connector->Close().Is(ErrInvalidArgument));
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_TRUE(connector->Read(buffer).error().Is(ErrInvalidArgument));
  EXPECT_TRUE(connector->Write(buffer).error().Is(ErrInvalidArgument));
}

TEST(ConnectorTest, SetIpTakesIPv4LiteralsOnly) {
  // Each pair is the text given and the address Ip() must then report. IPv4-mapped IPv6 text is
  // reduced to dotted form: in "::ffff:a00:6" the groups 0x0a00 and 0x0006 give 10.0, then 0.6.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"::ffff:a00:6", "10.0.0.6"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& [text, ip] : accepted) {
    const std::shared_ptr<Connector> connector = NewConnector();
    EXPECT_FALSE(connector->SetIp(text)) << text;
    EXPECT_EQ(connector->Ip(), ip);
  }
  for (const char* text : {"::1", "fe80::1", "reader.local", "localhost", "", "10.0.0",
                           "10.0.0.256", "10.0.0.5:9000"}) {
    // A new connector starts with the default address, so the empty Ip() below shows that a
    // refused text clears the address instead of keeping the old one.
    const std::shared_ptr<Connector> connector = NewConnector();
    const common::Error err = connector->SetIp(text);
    EXPECT_EQ(err.Message(), "invalid ip") << text;
    EXPECT_EQ(connector->Ip(), "") << text;
  }
  // The text is taken whole: an address followed by a NUL and more is not that address.
  const std::shared_ptr<Connector> connector = NewConnector();
  // The length is explicit because a plain literal would end at the NUL: 8 characters of address,
  // the NUL and 4 of "junk" make 13.
  EXPECT_EQ(connector->SetIp(std::string("10.0.0.5\0junk", 13)).Message(), "invalid ip");
  EXPECT_EQ(connector->Ip(), "");
}

TEST(ConnectorTest, ConnectWithoutAddressFails) {
  const std::shared_ptr<Connector> connector = NewConnector();
  ASSERT_TRUE(connector->SetIp("not an address"));
  EXPECT_TRUE(connector->Connect(std::chrono::milliseconds(200)));
  EXPECT_FALSE(connector->Disconnect());
}

class ConnectorSimTest : public SimTest {};

TEST_F(ConnectorSimTest, ConnectsAfterAFailedAttemptAndReconnectsUnderTheSameClient) {
  Start();
  const std::shared_ptr<Connector> other = NewConnector();
  ASSERT_FALSE(other->SetIp("127.0.0.1"));
  // Read while the simulator is still running; the same port is refused first and served again
  // later.
  const std::uint16_t port = sim_->Port();
  sim_->Stop();
  other->SetPort(port);
  // Nobody listens now: refused at once.
  const common::Error refused = other->Connect(std::chrono::milliseconds(300));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << refused.Message();
  std::array<std::uint8_t, 4> buffer{};
  // A failed attempt leaves no connection behind to read from.
  EXPECT_TRUE(other->Read(buffer).error());

  reader_sim::Options options = DefaultOptions();
  options.port = port;
  sim_ = std::make_unique<reader_sim::ReaderSim>(options);
  ASSERT_FALSE(sim_->Start());
  ASSERT_FALSE(other->Connect(std::chrono::seconds(1)));
  EXPECT_EQ(other->RemoteAddr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_NE(other->LocalAddr(), "");

  const std::unique_ptr<client> over_other = NewClient(other);
  ASSERT_TRUE(over_other->ReadPower().ok());
  // Connecting again while connected replaces the connection beneath the client, which needs no
  // rebuilding.
  ASSERT_FALSE(other->Connect(std::chrono::seconds(1)));
  EXPECT_TRUE(over_other->ReadPower().ok());

  EXPECT_FALSE(other->Disconnect());
  EXPECT_FALSE(other->Disconnect());
  EXPECT_TRUE(over_other->ReadPower().error().Is(ErrClosedConn));
  EXPECT_TRUE(other->Close().Is(ErrClosedConn));
}

// A device that ends must not wait out the deadline of a reader that has gone silent.
TEST_F(ConnectorSimTest, InterruptEndsAWaitingExchangeAndEveryLaterWait) {
  Start();
  ReadDeadline = 10s;
  sim_->SetFault(reader_sim::Fault::Silent);
  common::Error waited;
  // The thread writes the error and the test reads it only after the join, so it needs no lock.
  std::jthread exchange([&] { waited = client_->ReadPower().error(); });
  // Interrupting only once the request has reached the reader makes sure that an exchange is under
  // way.
  ASSERT_TRUE(sim_->WaitForRequests(protocol::Command::GetPower, 1, 900ms));
  connector_->Interrupt();
  exchange.join();
  EXPECT_TRUE(waited.Is(common::ErrCanceled)) << waited.Message();

  // Until Resume nothing waits on the link and no connection can be made; then it works again.
  EXPECT_TRUE(client_->WritePower(20, 20).Is(common::ErrCanceled));
  sim_->SetFault(reader_sim::Fault::None);
  EXPECT_TRUE(connector_->Connect(1s).Is(common::ErrCanceled));
  connector_->Resume();
  ASSERT_FALSE(connector_->Connect(1s));
  EXPECT_FALSE(client_->WritePower(20, 20));
}

// Simulated readers on 127.0.0.N share one port, as real readers share port 9000.
TEST(ConnectorLoopbackTest, EachSimulatedReaderHasItsOwnAddress) {
  reader_sim::Options first_options;
  first_options.address = "127.0.0.2";
  // Port 0 lets the system pick a free port, which the second reader then takes on its own
  // address.
  first_options.port = 0;
  first_options.tag_count = 0;
  reader_sim::ReaderSim first(first_options);
  ASSERT_FALSE(first.Start());
  reader_sim::Options second_options = first_options;
  second_options.address = "127.0.0.3";
  second_options.port = first.Port();
  reader_sim::ReaderSim second(second_options);
  ASSERT_FALSE(second.Start());

  const std::shared_ptr<Connector> connector = NewConnector();
  connector->SetPort(first.Port());
  const std::unique_ptr<client> reader = NewClient(connector);
  for (reader_sim::ReaderSim* sim : {&first, &second}) {
    // On the second pass the connector is still connected to the first reader; the new address
    // takes effect with the Connect that follows.
    ASSERT_FALSE(connector->SetIp(sim->Address()));
    ASSERT_FALSE(connector->Connect(std::chrono::seconds(1)));
    EXPECT_EQ(connector->RemoteAddr(), sim->Address() + ":" + std::to_string(first.Port()));
    EXPECT_FALSE(reader->WriteRegion("korea"));
    // Asking the simulator itself proves that the write reached this reader and not the other.
    EXPECT_EQ(sim->Reader().Region(), protocol::payloads::RegionCode::RegKorea);
  }
  EXPECT_FALSE(connector->Disconnect());
}

TEST(NewClientTest, NoConnectionNoClient) {
  EXPECT_EQ(NewClient(nullptr), nullptr);
}

}  // namespace
}  // namespace rfid_agent::rfid
