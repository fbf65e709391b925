/*
 * Drives a device against the simulated reader: connecting and setting it up, reading and writing
 * tags, requests that meet a running scan, and ending a device whose reader has gone silent. The
 * tests look at both ends, with sim_ showing which requests and settings reached the reader and
 * service_ what the device published. Calls that might block run through std::async, so the test
 * can put a limit of 900 ms on them. Most tests begin with ConnectDevice, which leaves an open
 * link and an empty event record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <tuple>

#include "common/catalogue.h"
#include "device/device_fixture.h"
#include "device/errors.h"
#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;
namespace payloads = rfid::protocol::payloads;
using rfid::protocol::Command;

class DeviceLinkTest : public DeviceFixture {};

TEST_F(DeviceLinkTest, ConnectSetsTheReaderUpFromTheConfiguration) {
  EXPECT_TRUE(device_->Connect().Is(common::ErrConfigNotFound));
  ASSERT_TRUE(device_->SaveConfiguration(Configuration()).ok());
  ASSERT_FALSE(device_->Connect());
  // Read from the simulator, so this checks what reached the reader and not just what the device
  // meant to send.
  const payloads::Power power = sim_->Reader().Power();
  EXPECT_EQ(power.Tx, 26);  // 26.9 truncated
  EXPECT_EQ(power.Rx, 20);
  EXPECT_EQ(sim_->Reader().Region(), payloads::RegionCode::RegEurope);
  // The configuration has no key for the search mode; Connect sets it on its own.
  EXPECT_EQ(sim_->Reader().SearchMode(), payloads::Mode::FilteredSearchMode);
  EXPECT_TRUE(service_->Events().empty());  // no scan was running: nothing published
}

TEST_F(DeviceLinkTest, ConnectRefusesBadAddressesAndPowers) {
  gateway::Config config = Configuration();
  (*config.mutable_value()->mutable_fields())["address"].set_number_value(10);
  ASSERT_TRUE(device_->SaveConfiguration(config).ok());
  EXPECT_TRUE(device_->Connect().Is(common::ErrInvalidAddress));
  EXPECT_EQ(sim_->Connections(), 0);

  // A host name is not looked up: the address has to be an IP address.
  config = Configuration("reader.local");
  ASSERT_TRUE(device_->SaveConfiguration(config).ok());
  EXPECT_EQ(device_->Connect().Message(), "invalid ip");

  config = Configuration();
  auto* power = (*config.mutable_value()->mutable_fields())["power"].mutable_struct_value();
  power->mutable_fields()->erase("tx");
  ASSERT_TRUE(device_->SaveConfiguration(config).ok());
  EXPECT_TRUE(device_->Connect().Is(payloads::ErrInvalidPower));
  EXPECT_EQ(sim_->Connections(), 1);  // the link stays open for the caller to close

  // There is no Disconnect in between, so this Connect starts from a device whose last attempt
  // left its link open.
  config = Configuration();
  config.mutable_value()->mutable_fields()->erase("power");
  ASSERT_TRUE(device_->SaveConfiguration(config).ok());
  // A power structure lacking one value gives ErrInvalidPower, while a configuration with no power
  // key at all gives the device's own error.
  EXPECT_TRUE(device_->Connect().Is(device::ErrPowerNotFound));

  config = Configuration();
  (*config.mutable_value()->mutable_fields())["region"].set_string_value("Atlantis");
  ASSERT_TRUE(device_->SaveConfiguration(config).ok());
  EXPECT_TRUE(device_->Connect().Is(payloads::ErrInvalidRegion));
  EXPECT_FALSE(device_->Disconnect());
  // Disconnecting with nothing left to close succeeds as well.
  EXPECT_FALSE(device_->Disconnect());

  // No link was set up, so there is nothing to scan on: a scan is refused with the reason
  // until a Connect succeeds.
  EXPECT_TRUE(device_->ScanStart().Is(payloads::ErrInvalidRegion));
  EXPECT_FALSE(device_->IsScanning());
  ASSERT_TRUE(device_->SaveConfiguration(Configuration()).ok());
  ASSERT_FALSE(device_->Connect());
  EXPECT_FALSE(device_->ScanStart());
  EXPECT_TRUE(device_->ScanStop());
}

// Each power is range-checked as the whole number the configuration gives (fractions truncated
// toward zero), before the reader's one byte per value could turn 282 into 26 or -230 into 26.
TEST_F(DeviceLinkTest, ConnectRefusesPowerOutOfRangeBeforeNarrowing) {
  struct Case {
    double tx;
    double rx;
    bool accepted;
  };
  // Both powers accept 5 to 30. In one byte 276 and -236 would each become 20, so a check after
  // narrowing would let them through. Truncation comes first: 30.9 and 5.9 pass as 30 and 5, while
  // 4.9 becomes 4 and is refused.
  const Case cases[] = {
      {4, 20, false},    {5, 20, true},       {30, 20, true},    {31, 20, false},
      {282, 20, false},  {-230, 20, false},   {26, 4, false},    {26, 5, true},
      {26, 30, true},    {26, 31, false},     {26, 276, false},  {26, -236, false},
      {282, 276, false}, {-230, -236, false}, {30.9, 5.9, true}, {4.9, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tx " << c.tx << ", rx " << c.rx);
    gateway::Config config = Configuration();
    auto& power = *(*config.mutable_value()->mutable_fields())["power"]
                       .mutable_struct_value()
                       ->mutable_fields();
    power["tx"].set_number_value(c.tx);
    power["rx"].set_number_value(c.rx);
    ASSERT_TRUE(device_->SaveConfiguration(config).ok());
    // Emptied for each row, so the counts below concern this Connect alone.
    sim_->ClearRequests();
    const common::Error error = device_->Connect();
    const std::vector<Command> requests = sim_->Requests();
    if (c.accepted) {
      EXPECT_FALSE(error) << error.Message();
      EXPECT_EQ(sim_->Reader().Power().Tx, static_cast<int>(c.tx));
      EXPECT_EQ(sim_->Reader().Power().Rx, static_cast<int>(c.rx));
    } else {
      EXPECT_TRUE(error.Is(payloads::ErrInvalidPower)) << error.Message();
      // A bad power has to stop the setup before the reader is changed at all, so the region must
      // not be sent either.
      EXPECT_EQ(std::count(requests.begin(), requests.end(), Command::SetPower), 0);
      EXPECT_EQ(std::count(requests.begin(), requests.end(), Command::SetRegion), 0);
    }
    // Needed in the refused rows too, since a Connect that fails on the power leaves its link
    // open.
    EXPECT_FALSE(device_->Disconnect());
  }
}

TEST_F(DeviceLinkTest, TagMemoryWriteThenRead) {
  ConnectDevice();
  const common::Error written = device_->WriteTag(kEpcA, "hello!");
  ASSERT_FALSE(written) << written.Message();
  const auto text = device_->ReadTag(kEpcA);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // Only the first six characters are compared, because the text read back may be longer than what
  // was written.
  EXPECT_EQ(text->substr(0, 6), "hello!");
  EXPECT_TRUE(device_->ReadTag("XYZ").error().Is(payloads::ErrInvalidPayload));
  EXPECT_TRUE(device_->WriteTag("XYZ", "x").Is(payloads::ErrInvalidPayload));
}

TEST_F(DeviceLinkTest, RequestDuringAContinuousScanInterruptsAndRestartsIt) {
  ConnectDevice();
  device_->SetContinuous(true);
  device_->SetDuration(200);
  device_->SetInterval(100);
  ASSERT_FALSE(device_->ScanStart());
  // Makes sure a reading window is under way, so the requests below meet an active scan.
  ASSERT_TRUE(WaitFor("reader=Reading for 200ms"));

  // An EPC that is not hexadecimal fails before the scan is touched.
  service_->Clear();
  EXPECT_TRUE(device_->ReadTag("XYZ").error().Is(payloads::ErrInvalidPayload));
  EXPECT_TRUE(device_->IsScanning());
  EXPECT_TRUE(service_->Events().empty());

  sim_->SetFault(reader_sim::Fault::None);
  service_->Clear();
  const auto text = device_->ReadTag(kEpcB);
  EXPECT_TRUE(text.ok());
  // The restart belongs to the request: the scan is already on again when ReadTag returns.
  EXPECT_TRUE(device_->IsScanning());
  ASSERT_TRUE(WaitFor("reader=Reading for 200ms"));
  const auto events = service_->Events();
  // The scan first ends, then is marked as interrupted. After the request it starts afresh, with
  // its mode, a cleared tag list and a new window.
  const std::vector<std::string> expected{
      kNoScan,
      "mode=Interrupted|reader=", "mode=Continuos scan active (duration: 200ms, interval: 100ms)",
      "scan=null", "reader=Reading for 200ms"};
  ASSERT_GE(events.size(), expected.size());
  // Only the first five events are compared, since the restarted scan goes on publishing.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5), expected);
  EXPECT_TRUE(device_->ScanStop());
}

TEST_F(DeviceLinkTest, FailedRequestStillRestartsTheScan) {
  ConnectDevice();
  device_->SetContinuous(true);
  device_->SetDuration(200);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor("reader=Reading for 200ms"));
  // The caller gets the error and the scan is still on afterwards; a failed request must not leave
  // a continuous scan stopped.
  EXPECT_TRUE(device_->SetRegion("Atlantis").Is(payloads::ErrInvalidRegion));
  EXPECT_TRUE(device_->IsScanning());
  EXPECT_TRUE(device_->ScanStop());
}

// A power out of range is refused before the request gate: the scan is not interrupted and
// the reader gets nothing.
TEST_F(DeviceLinkTest, PowerOutOfRangeLeavesTheScanAlone) {
  ConnectDevice();
  device_->SetContinuous(true);
  device_->SetDuration(200);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor("reader=Reading for 200ms"));
  service_->Clear();
  sim_->ClearRequests();
  EXPECT_TRUE(device_->SetPower(282, 20).Is(payloads::ErrInvalidPower));
  EXPECT_TRUE(device_->SetPower(26, -236).Is(payloads::ErrInvalidPower));
  EXPECT_TRUE(device_->IsScanning());
  const std::vector<std::string> events = service_->Events();
  // IsScanning would also be true after an interruption and a restart, so the missing event is
  // what shows that the scan was left alone.
  EXPECT_EQ(std::count(events.begin(), events.end(), "mode=Interrupted|reader="), 0);
  const std::vector<Command> requests = sim_->Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), Command::SetPower), 0);
  EXPECT_TRUE(device_->ScanStop());
}

// Ending a device never waits out the deadline of a reader that has stopped answering,
// whether the exchange is a scan (disconnect) or a request (close).
TEST_F(DeviceLinkTest, EndingTheDeviceDoesNotWaitOnASilentReader) {
  ConnectDevice();
  device_->SetContinuous(true);
  device_->SetDuration(1000);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor("reader=Reading for 1s"));
  // Raised so that a call waiting for the deadline would clearly miss the 900 ms allowed below.
  // TearDown sets the usual value again.
  rfid::ReadDeadline = 10s;
  sim_->SetFault(reader_sim::Fault::Silent);
  auto disconnected = std::async(std::launch::async, [this] { return device_->Disconnect(); });
  ASSERT_EQ(disconnected.wait_for(900ms), std::future_status::ready);
  EXPECT_FALSE(disconnected.get());
  EXPECT_TRUE(sim_->WaitForRequests(rfid::protocol::Command::SearchStop, 2, 900ms))
      << "the stop request still reaches the reader";
  EXPECT_TRUE(sim_->WaitForNoConnections(900ms));

  sim_->SetFault(reader_sim::Fault::None);
  // Disconnect is not final: the same device can connect again, whereas after Close below it
  // cannot.
  ASSERT_FALSE(device_->Connect());
  sim_->SetFault(reader_sim::Fault::Silent);
  auto read = std::async(std::launch::async, [this] { return device_->ReadTag(kEpcA); });
  // Close must meet a request already in flight. Without this wait it could run before ReadTag had
  // sent anything.
  ASSERT_TRUE(sim_->WaitForRequests(rfid::protocol::Command::GetTag, 1, 900ms));
  EXPECT_FALSE(device_->Close());
  ASSERT_EQ(read.wait_for(900ms), std::future_status::ready);
  // The pending request ends as cancelled, not with a timeout.
  EXPECT_TRUE(read.get().error().Is(common::ErrCanceled));
  EXPECT_TRUE(device_->Connect().Is(common::ErrCanceled)) << "a closed device stays closed";
}

// A reader exchange holds the link, not the device: while the reader keeps its answer, the
// thing's state goes out and the accessors answer; the exchange then ends when the link does.
TEST_F(DeviceLinkTest, ReportsAndAccessorsDoNotWaitOnAReaderExchange) {
  ConnectDevice();
  rfid::ReadDeadline = 10s;
  sim_->SetFault(reader_sim::Fault::Silent);
  auto read = std::async(std::launch::async, [this] { return device_->ReadTag(kEpcA); });
  ASSERT_TRUE(sim_->WaitForRequests(Command::GetTag, 1, 900ms));

  // Runs on its own thread, so a call blocked by the pending exchange shows up as a timeout here
  // and does not hold up the test itself.
  auto reported = std::async(std::launch::async, [this] {
    device_->PublishState("warning", {protoutils::WithReason("checking")});
    return std::make_tuple(device_->ThingId(), device_->IsScanning(), device_->Ip(),
                           device_->AutoReconnect());
  });
  EXPECT_EQ(reported.wait_for(900ms), std::future_status::ready)
      << "the report waited for the reader's answer";
  // Without this check the report might have gone through only because the read had already
  // finished.
  EXPECT_EQ(read.wait_for(0ms), std::future_status::timeout) << "the reader has not answered";
  EXPECT_TRUE(WaitFor("state=warning:checking"));

  // Losing the link ends the read long before its 10s deadline.
  sim_->DropConnections();
  ASSERT_EQ(read.wait_for(900ms), std::future_status::ready);
  EXPECT_FALSE(read.get().ok());
  // The address comes from the saved configuration, and the last value is false because that
  // configuration has no reconnect key.
  EXPECT_EQ(reported.get(), std::make_tuple(kThingId, false, std::string("127.0.0.1"), false));
}

}  // namespace
}  // namespace rfid_agent::testing
