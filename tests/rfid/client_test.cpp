#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "rfid/errors.h"
#include "rfid/protocol/errors.h"
#include "sim_fixture.h"

namespace rfid_agent::rfid {
namespace {

namespace payloads = protocol::payloads;
using protocol::Command;
using reader_sim::Fault;
using testing::kKnownEpc;
using testing::SimTest;
using namespace std::chrono_literals;

class ClientTest : public SimTest {};

// A link that counts the reads which waited until their deadline ran out. Reads under a
// deadline already passed only poll (the client drains the link that way) and do not count.
class DeadlineWatch final : public Conn {
 public:
  explicit DeadlineWatch(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  int Expired() const { return expired_; }

  common::Error Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const bool waits = !deadline_ || *deadline_ > Clock::now();
    common::Result<std::size_t> got = conn_->Read(buffer);
    if (waits && got.error().Is(ErrTimeout)) ++expired_;
    return got;
  }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  common::Error SetDeadline(Deadline t) override {
    deadline_ = t;
    return conn_->SetDeadline(t);
  }
  common::Error SetReadDeadline(Deadline t) override {
    deadline_ = t;
    return conn_->SetReadDeadline(t);
  }
  common::Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  common::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return conn_->Write(data);
  }
  common::Result<std::size_t> WriteSome(std::span<const std::uint8_t> data) override {
    return conn_->WriteSome(data);
  }

 private:
  std::shared_ptr<Conn> conn_;
  Deadline deadline_;
  int expired_ = 0;
};

TEST_F(ClientTest, PowerReadAndWrite) {
  Start();
  common::Result<payloads::Power> power = client_->ReadPower();
  ASSERT_TRUE(power.ok()) << power.error().Message();
  EXPECT_EQ(power->Rx, 20);
  EXPECT_EQ(power->Tx, 26);

  ASSERT_FALSE(client_->WritePower(30, 5));
  EXPECT_EQ(sim_->Reader().Power().Tx, 30);
  EXPECT_EQ(sim_->Reader().Power().Rx, 5);
  power = client_->ReadPower();
  ASSERT_TRUE(power.ok());
  EXPECT_EQ(power->Tx, 30);
}

TEST_F(ClientTest, RefusedArgumentsSendNothing) {
  Start();
  EXPECT_TRUE(client_->WritePower(31, 10).Is(payloads::ErrInvalidPower));
  EXPECT_TRUE(
      client_->SetScanMode(static_cast<payloads::Mode>(2)).Is(payloads::ErrInvalidSearchMode));
  EXPECT_TRUE(client_->WriteRegion("EU").Is(payloads::ErrInvalidRegion));
  EXPECT_TRUE(
      client_->WriteMemory(1, payloads::Bytes{1, 2}, std::nullopt).Is(payloads::ErrInvalidAddress));
  EXPECT_TRUE(client_->WriteFrequencies({}).Is(payloads::ErrInvalidPayload));
  ASSERT_TRUE(client_->ReadPower().ok());
  EXPECT_EQ(sim_->Requests(), std::vector<Command>{Command::GetPower});
}

TEST_F(ClientTest, RegionSearchModeAndFrequencies) {
  Start();
  ASSERT_FALSE(client_->WriteRegion("China 2"));
  EXPECT_EQ(sim_->Reader().Region(), payloads::RegionCode::RegChina2);
  const auto [region, err] = client_->ReadRegion();
  EXPECT_FALSE(err);
  EXPECT_EQ(region, "China 2");

  ASSERT_FALSE(client_->SetScanMode(payloads::Mode::FilteredSearchMode));
  EXPECT_EQ(sim_->Reader().SearchMode(), payloads::Mode::FilteredSearchMode);

  ASSERT_FALSE(client_->WriteFrequencies({865.7F, 866.3F}));
  const common::Result<std::vector<float>> frequencies = client_->ReadFrequencies();
  ASSERT_TRUE(frequencies.ok());
  EXPECT_EQ(*frequencies, (std::vector<float>{865.7F, 866.3F}));
}

TEST_F(ClientTest, TagMemoryIsSelectedByTheEpcFilter) {
  reader_sim::Options options = DefaultOptions();
  options.epcs.push_back("300833B2DDD9014000000001");
  Start(options);
  const auto filter = payloads::NewEPCFilter(kKnownEpc);
  // End bytes inside the answer must not cut it short.
  ASSERT_FALSE(client_->WriteMemory(0, payloads::Bytes{0x48, 0x69, 0xE0, 0xE0}, *filter));
  EXPECT_EQ(sim_->Reader().UserMemory(kKnownEpc)[2], 0xE0);
  EXPECT_EQ(sim_->Reader().UserMemory("300833B2DDD9014000000001")[0], 0x00);

  const common::Result<payloads::Bytes> data =
      client_->ReadMemory(payloads::Bank::BankUSER, 0, 32, *filter);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  ASSERT_EQ(data->size(), 32u);
  EXPECT_EQ((payloads::Bytes{(*data)[0], (*data)[1], (*data)[2], (*data)[3]}),
            (payloads::Bytes{0x48, 0x69, 0xE0, 0xE0}));

  const auto unknown = payloads::NewEPCFilter("000000000000000000000000");
  EXPECT_TRUE(client_->ReadMemory(payloads::Bank::BankUSER, 0, 32, *unknown)
                  .error()
                  .Is(protocol::ErrorInvalidState));
}

TEST_F(ClientTest, SingleSearchReturnsATagOfTheField) {
  Start();
  const common::Result<payloads::Tag> tag = client_->SingleSearch();
  ASSERT_TRUE(tag.ok()) << tag.error().Message();
  EXPECT_EQ(tag->EPC, kKnownEpc);
  EXPECT_FLOAT_EQ(tag->RSSI, -55.3F);
}

TEST_F(ClientTest, BusyAndFailedAnswersAreInvalidStateAndNotRetried) {
  for (const Fault fault : {Fault::Busy, Fault::Failure}) {
    Start();
    sim_->SetFault(fault);
    EXPECT_TRUE(client_->WritePower(26, 20).Is(protocol::ErrorInvalidState));
    EXPECT_TRUE(client_->ReadPower().error().Is(protocol::ErrorInvalidState));
    EXPECT_TRUE(client_->ScanStop().Is(protocol::ErrorInvalidState));
    EXPECT_EQ(sim_->Requests(),
              (std::vector<Command>{Command::SetPower, Command::GetPower, Command::SearchStop}));
    TearDown();
  }
}

// Every answer belongs to "write frequencies": no other exchange may take it for its own, a
// write no more than a read, and nothing is retried.
TEST_F(ClientTest, AnswersOfAnotherCommandFailTheExchange) {
  Start();
  sim_->SetFault(Fault::OtherCommand);
  const auto filter = payloads::NewEPCFilter(kKnownEpc);
  const struct {
    const char* name;
    std::function<common::Error()> exchange;
    Command request;
  } cases[] = {
      {"write power", [&] { return client_->WritePower(26, 20); }, Command::SetPower},
      {"write region", [&] { return client_->WriteRegion("usa"); }, Command::SetRegion},
      {"search mode", [&] { return client_->SetScanMode(payloads::Mode::FilteredSearchMode); },
       Command::SearchContinuousMode},
      {"write memory",
       [&] {
         return client_->WriteMemory(0, payloads::Bytes{0x48, 0x69}, *filter);
       },
       Command::SetTag},
      {"read power", [&] { return client_->ReadPower().error(); }, Command::GetPower},
      {"read memory",
       [&] { return client_->ReadMemory(payloads::Bank::BankUSER, 0, 32, *filter).error(); },
       Command::GetTag},
  };
  for (const auto& c : cases) {
    sim_->ClearRequests();
    EXPECT_TRUE(c.exchange().Is(ErrUnexpectedResponse)) << c.name;
    EXPECT_EQ(sim_->Requests(), std::vector<Command>{c.request}) << c.name;
  }
  const auto [region, err] = client_->ReadRegion();
  EXPECT_EQ(region, "Unknown");
  EXPECT_TRUE(err.Is(ErrUnexpectedResponse));
}

TEST_F(ClientTest, SilentReaderTimesOut) {
  Start();
  sim_->SetFault(Fault::Silent);
  const common::Error err = client_->ReadPower().error();
  EXPECT_TRUE(err.Is(ErrTimeout)) << err.Message();
}

// An answer that arrives after its exchange gave up must not be taken for the answer of the
// next exchange.
TEST_F(ClientTest, LateAnswerIsNotTakenForTheNextOne) {
  reader_sim::Options options = DefaultOptions();
  options.fault = Fault::Late;
  options.late_delay = 150ms;
  ReadDeadline = 50ms;
  Start(options);
  EXPECT_TRUE(client_->ReadPower().error().Is(ErrTimeout));
  ASSERT_TRUE(sim_->WaitForAnswers(1, 500ms));
  sim_->SetFault(Fault::None);
  const auto [region, err] = client_->ReadRegion();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(region, "Europe");
}

// Surplus answers to the stop request (and tag frames) that trail behind an ended search are
// not taken for the answer of the next request, even when they arrive after it was sent.
TEST_F(ClientTest, TrailingStopAnswerIsNotTakenForTheNextAnswer) {
  reader_sim::Options options = DefaultOptions();
  options.fault = Fault::Late;
  options.late_delay = 100ms;
  Start(options);
  ReadDeadline = 50ms;
  EXPECT_TRUE(client_->ScanStop().Is(ErrTimeout));
  // The stop's answer arrives while the next request waits for its own, later answer.
  ReadDeadline = 1s;
  const common::Result<payloads::Power> power = client_->ReadPower();
  ASSERT_TRUE(power.ok()) << power.error().Message();
  EXPECT_EQ(power->Tx, 26);
  sim_->SetFault(Fault::None);
  EXPECT_FALSE(client_->WritePower(20, 20));
  EXPECT_EQ(sim_->Reader().Power().Tx, 20);
}

// A search the reader runs while nobody reads it (started before this link was taken up): the
// stop is sent again for the tag frames that keep coming until it is answered, and the link is
// clean after it.
TEST_F(ClientTest, StopEndsASearchStillStreaming) {
  reader_sim::Options options = DefaultOptions();
  options.rate = 2000;
  Start(options);
  const common::Result<payloads::Bytes> start = protocol::NewStartMultiSearch()->MarshalBinary();
  ASSERT_TRUE(start.ok()) << start.error().Message();
  ASSERT_TRUE(connector_->Write(*start).ok());
  ASSERT_TRUE(sim_->WaitForRequests(Command::SearchContinuous, 1, 500ms));
  EXPECT_FALSE(client_->ScanStop());
  EXPECT_TRUE(client_->ReadPower().ok());
}

TEST_F(ClientTest, GarbageBeforeAnswersIsSkipped) {
  Start();
  sim_->SetFault(Fault::Garbage);
  const common::Result<payloads::Power> power = client_->ReadPower();
  ASSERT_TRUE(power.ok()) << power.error().Message();
  EXPECT_EQ(power->Tx, 26);
  EXPECT_FALSE(client_->WriteRegion("korea"));
}

// The garbage ends in a header claiming 255 bytes. The answer behind it is taken once it has
// arrived, so no exchange waits out its read deadline (3 s each in the agent).
TEST_F(ClientTest, FalseHeaderDoesNotHoldBackTheAnswerBehindIt) {
  Start();
  sim_->SetFault(Fault::Garbage);
  const auto watch = std::make_shared<DeadlineWatch>(connector_);
  const std::unique_ptr<client> watched = NewClient(watch);
  const auto filter = payloads::NewEPCFilter(kKnownEpc);
  ASSERT_FALSE(watched->WriteMemory(0, payloads::Bytes{0x48, 0x69}, *filter));
  const common::Result<payloads::Bytes> data =
      watched->ReadMemory(payloads::Bank::BankUSER, 0, 32, *filter);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ((*data)[1], 0x69);
  const common::Result<payloads::Power> power = watched->ReadPower();
  ASSERT_TRUE(power.ok()) << power.error().Message();
  EXPECT_EQ(power->Tx, 26);
  EXPECT_EQ(watch->Expired(), 0);
}

// Requests too short to hold a command and a state are dropped; the reader keeps answering.
TEST_F(ClientTest, ReaderSurvivesRequestsWithoutCommandOrState) {
  Start();
  sim_->ClearRequests();
  const std::vector<std::uint8_t> shortRequests = {0x00, 0x00, 0xA0, 0x05, 0xE0, 0x00,
                                                   0x00, 0xA0, 0x06, 0xA7, 0xE0};
  ASSERT_TRUE(connector_->Write(shortRequests).ok());
  const common::Result<payloads::Power> power = client_->ReadPower();
  ASSERT_TRUE(power.ok()) << power.error().Message();
  EXPECT_EQ(power->Tx, 26);
  EXPECT_EQ(sim_->Requests(), std::vector<Command>{Command::GetPower});
}

TEST_F(ClientTest, DroppedLinkFailsTheExchange) {
  Start();
  sim_->SetFault(Fault::Drop);
  EXPECT_TRUE(client_->ReadPower().error().Is(ErrEOF));
  ASSERT_TRUE(sim_->WaitForNoConnections(500ms));
  EXPECT_TRUE(client_->ReadPower().error());
}

// Writing to a link the reader has reset must fail the exchange, not end the process with
// SIGPIPE.
TEST_F(ClientTest, WriteToAResetLinkReturnsAnError) {
  struct sigaction previous {};
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &fallback, &previous), 0);
  Start();
  sim_->SetFault(Fault::Reset);
  EXPECT_TRUE(client_->WritePower(26, 20));
  ASSERT_TRUE(sim_->WaitForNoConnections(500ms));
  for (int i = 0; i < 3; ++i) {
    const common::Error err = client_->WritePower(26, 20);
    EXPECT_TRUE(err);
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace rfid_agent::rfid
