/*
 * Drives an agent between an in-process gateway and a simulated reader, and checks how it answers
 * and what it reports. A test sends a JSON step through Command, which returns the
 * acknowledgement, and then looks at the reports the agent published. Reports travel apart from
 * the acknowledgement, so WaitPublished waits for them, while CountPublished gives the number that
 * has arrived at that moment. Thing 7 has to be known before it can be used: either a thing step
 * adds it, or Register does, which with true also connects the reader and with false leaves it
 * configured but not connected.
 */
#include <gtest/gtest.h>

#include "agent/agent_fixture.h"

namespace rfid_agent::testing {
namespace {

using gateway_sim::EventKind;
using namespace std::chrono_literals;

class AgentTest : public AgentFixture {};

TEST_F(AgentTest, NewThingIsRegisteredOnceAndOffline) {
  EXPECT_EQ(Command(R"({"thing": 7})").status(), api::SUCCESS);
  ASSERT_TRUE(WaitPublished("state=offline:"));
  // The same id in the longer form, with attributes: it is accepted again as a success, but must
  // not announce the thing a second time.
  EXPECT_EQ(Command(R"({"thing": {"id": 7, "attributes": {"site": "dock"}}})").status(),
            api::SUCCESS);
  EXPECT_EQ(Command(R"({"property": {"id": 7, "name": "temperature", "type": 3}})").status(),
            api::SUCCESS);
  // One report for three accepted commands: only the first registration announces the thing as
  // offline.
  EXPECT_EQ(CountPublished("state=offline:"), 1u);
}

TEST_F(AgentTest, CommandsForUnknownThingsFailWithoutResponses) {
  // Id 42 is never registered. The four rows share one error text, and only the prefix tells which
  // kind of command failed.
  const struct {
    const char* step;
    const char* message;
  } cases[] = {
      {R"({"action": {"id": 42, "name": "connect"}})",
       "error handling action: device with id 42 does not exist in this agent"},
      {R"({"config": {"id": 42, "value": {"address": "127.0.0.1"}}})",
       "error handling config: device with id 42 does not exist in this agent"},
      {R"({"property": {"id": 42, "name": "p"}})",
       "error handling property: device with id 42 does not exist in this agent"},
      {R"({"delete": {"id": 42}})",
       "error handling delete: device with id 42 does not exist in this agent"},
  };
  for (const auto& c : cases) {
    const api::Ack ack = Command(c.step);
    EXPECT_EQ(ack.status(), api::FAILURE) << c.step;
    EXPECT_EQ(ack.msg(), c.message);
  }
  // The action for an unknown thing fails in its acknowledgement alone. A known thing also gets an
  // action response, as the next test shows.
  EXPECT_EQ(gateway_->Count(EventKind::ActionResponse), 0u);
}

TEST_F(AgentTest, ActionsThatNeedAConnectedReaderAreRefused) {
  ASSERT_EQ(Command(R"({"thing": 7})").status(), api::SUCCESS);
  // The thing is known but has never been connected, so the same error comes back twice: in the
  // acknowledgement and in a FAILURE response.
  const api::Ack ack =
      Command(R"({"action": {"id": 7, "name": "single_scan", "input": {"active_time": 100}}})");
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "device is not connected");
  EXPECT_TRUE(WaitPublished("response=single_scan:FAILURE:device is not connected"));

  // Action names are case-sensitive: "Connect" is not "connect".
  const api::Ack unknown = Command(R"({"action": {"id": 7, "name": "Connect"}})");
  EXPECT_EQ(unknown.msg(), "action Connect is not supported");
  // The one response is that of single_scan; an unsupported action name is refused in the
  // acknowledgement only.
  EXPECT_EQ(gateway_->Count(EventKind::ActionResponse), 1u);

  // Connecting without a configuration fails and leaves the reader disconnected.
  EXPECT_EQ(Command(R"({"action": {"id": 7, "name": "connect"}})").msg(),
            "configuration not found");
  // A failed connect shows in three places: the acknowledgement, the thing's error state and the
  // action response.
  EXPECT_TRUE(WaitPublished("state=error:configuration not found"));
  EXPECT_TRUE(WaitPublished("response=connect:FAILURE:configuration not found"));
  EXPECT_EQ(Command(R"({"action": {"id": 7, "name": "stop_scan"}})").msg(),
            "device is not connected");
}

TEST_F(AgentTest, ConnectScanAndTagMemory) {
  Register(false);
  ASSERT_EQ(
      Command(R"({"action": {"id": 7, "name": "connect", "input": {"why": "demo"}}})").status(),
      api::SUCCESS);
  EXPECT_TRUE(WaitPublished("mode=No scan|reader=Inactive"));
  EXPECT_TRUE(WaitPublished("state=online:Ready to scan"));
  EXPECT_TRUE(WaitPublished("response=connect:SUCCESS:{struct}"));  // the input echoed back

  // The fraction of a millisecond is cut off, not rounded: 1500.7 is reported as 1500ms in the
  // mode and as 1.5s in the reader status.
  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "continuous_scan",
                       "input": {"active_time": 1500.7, "idle_time": 2000}}})")
                .status(),
            api::SUCCESS);
  EXPECT_TRUE(WaitPublished("mode=Continuos scan active (duration: 1500ms, interval: 2000ms)"));
  EXPECT_TRUE(WaitPublished("reader=Reading for 1.5s"));
  EXPECT_TRUE(WaitPublished("scan=[" + kTagEpc + "]"));

  // Connecting again while scanning leaves the link alone.
  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "connect"}})").status(), api::SUCCESS);
  // The response carries a text of its own here, so a connect that found the link up can be told
  // from one that opened it.
  EXPECT_TRUE(WaitPublished("response=connect:SUCCESS:Device already connected"));

  // The raw string ends at each )" so that the EPC can be inserted; the quote just before that
  // bracket belongs to the JSON and opens the EPC's value.
  const std::string write = R"({"action": {"id": 7, "name": "write_usr", "input": {"epc": ")" +
                            kTagEpc + R"(", "data": "agent!"}}})";
  ASSERT_EQ(Command(write).status(), api::SUCCESS);
  // Tag memory is written while the continuous scan is on, and the scan is reported as interrupted
  // with an empty reader status.
  EXPECT_TRUE(WaitPublished("mode=Interrupted|reader="));
  const std::string read =
      R"({"action": {"id": 7, "name": "read_usr", "input": {"epc": ")" + kTagEpc + R"("}}})";
  ASSERT_EQ(Command(read).status(), api::SUCCESS);
  // Only the start is compared: the six characters written come first, and whatever the response
  // holds after them is left open.
  EXPECT_TRUE(WaitPublishedStartingWith("response=read_usr:SUCCESS:agent!"));

  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "stop_scan"}})").status(), api::SUCCESS);
  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "disconnect"}})").status(), api::SUCCESS);
  EXPECT_TRUE(WaitPublished("state=offline:"));
}

TEST_F(AgentTest, StopWithoutAScanPublishesTheIdleStatusOnce) {
  Register(true);
  // Connecting publishes this same text, so the test counts from here instead of expecting a total
  // of one.
  const std::size_t before = CountPublished("mode=No scan|reader=Inactive");
  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "stop_scan"}})").status(), api::SUCCESS);
  ASSERT_TRUE(WaitPublished("response=stop_scan:SUCCESS:<none>"))
      << ::testing::PrintToString(Published());
  // The status travels on its own call, so it may arrive after the response.
  EXPECT_TRUE(WaitPublished("mode=No scan|reader=Inactive", before + 1));
  // The wait above is met once before + 1 reports are in; the exact count also rejects a second
  // one that has arrived by now.
  EXPECT_EQ(CountPublished("mode=No scan|reader=Inactive"), before + 1);
}

TEST_F(AgentTest, ChangedConfigurationReconnectsOnlyAConnectedReaderWhileReady) {
  Register(true);
  ASSERT_TRUE(WaitPublished("state=online:Ready to scan"));
  // The same configuration again: nothing happens.
  ASSERT_EQ(Command(R"({"config": {"id": 7, "value": {"address": "127.0.0.1",
               "power": {"tx": 26, "rx": 20}, "region": "europe"}}})")
                .status(),
            api::SUCCESS);
  EXPECT_EQ(CountPublished("state=warning:Applying new configuration: reconnecting"), 0u);

  ASSERT_EQ(Command(R"({"config": {"id": 7, "value": {"address": "127.0.0.1",
               "power": {"tx": 20, "rx": 20}, "region": "usa"}}})")
                .status(),
            api::SUCCESS);
  EXPECT_TRUE(WaitPublished("state=warning:Applying new configuration: reconnecting"));
  EXPECT_TRUE(WaitPublished("state=online:Applied configuration. Ready to scan"));
  // Read from the simulated reader itself, so it shows that the new power reached the device and
  // not just that the agent reported success.
  EXPECT_EQ(reader_->Reader().Power().Tx, 20);

  // While the gateway initialises, a change is only saved.
  ASSERT_EQ(Command(R"({"state": "INITIALIZE"})").status(), api::SUCCESS);
  ASSERT_EQ(Command(R"({"config": {"id": 7, "value": {"address": "127.0.0.1",
               "power": {"tx": 25, "rx": 20}, "region": "usa"}}})")
                .status(),
            api::SUCCESS);
  // The change to 25 was acknowledged as a success, yet the reader keeps the 20 it was given
  // before INITIALIZE.
  EXPECT_EQ(reader_->Reader().Power().Tx, 20);

  // A configuration without its keys is refused.
  EXPECT_EQ(Command(R"({"config": {"id": 7, "value": {"address": "127.0.0.1"}}})").msg(),
            "region not found");
}

TEST_F(AgentTest, AChangedConfigurationThatCannotReconnectReportsItAndAGoodOneRecovers) {
  Register(true);
  // Nothing listens on this loopback address, so the reconnect is refused at once.
  const api::Ack ack = Command(R"({"config": {"id": 7, "value": {"address": "127.0.0.3",
               "power": {"tx": 26, "rx": 20}, "region": "europe"}}})");
  EXPECT_EQ(ack.status(), api::FAILURE);
  // rfind with position 0 tests for a prefix. What follows is the text of the connection error,
  // which is not pinned here.
  EXPECT_EQ(ack.msg().rfind("configuration applied but an error occurred while reconnecting: ", 0),
            0u)
      << ack.msg();
  EXPECT_TRUE(WaitPublishedStartingWith("state=error:"));

  // The reader stays meant to be connected, so the next configuration connects it again.

  ASSERT_EQ(Command(R"({"config": {"id": 7, "value": {"address": "127.0.0.1",
               "power": {"tx": 21, "rx": 20}, "region": "europe"}}})")
                .status(),
            api::SUCCESS);
  // No connect action was sent after the failure: the configuration alone brought the reader back,
  // hence this text and not the plain "Ready to scan".
  EXPECT_TRUE(WaitPublished("state=online:Applied configuration. Ready to scan"));
  // 21 differs from the 26 of the refused configuration, so it can only come from the one just
  // applied.
  EXPECT_EQ(reader_->Reader().Power().Tx, 21);
}

TEST_F(AgentTest, ReconnectTakesOnlyABoolean) {
  Register(false);
  // The table below keeps pointers into this string, so it must outlive the table and stay
  // unchanged.
  const std::string kInvalid = "invalid reconnect setting, allowed values [true,false]";
  const struct {
    const char* value;
    const char* message;
  } cases[] = {
      {R"("yes")", kInvalid.c_str()},
      {R"("true")", kInvalid.c_str()},
      {"1", kInvalid.c_str()},
      {"null", kInvalid.c_str()},
      {"{}", kInvalid.c_str()},
      {"true", ""},
      {"false", ""},
  };
  for (const auto& c : cases) {
    // The value is pasted into the JSON as it stands, so "true" in quotes arrives as a string and
    // is refused, while the bare true is a boolean. The closing braces end the value, the config
    // and the step.
    const api::Ack ack =
        Command(std::string(R"({"config": {"id": 7, "value": {"address": "127.0.0.1",
                 "power": {"tx": 26, "rx": 20}, "region": "europe", "reconnect": )") +
                c.value + "}}}");
    // An empty message marks the rows that must succeed; their acknowledgement carries no text
    // either.
    EXPECT_EQ(ack.status(), *c.message == '\0' ? api::SUCCESS : api::FAILURE) << c.value;
    EXPECT_EQ(ack.msg(), c.message) << c.value;
  }
}

// The reader answers every request with the answer to another command: it never confirmed
// its settings, so it is not reported ready.
TEST_F(AgentTest, AReaderAnsweringAnotherCommandDoesNotPassSetUp) {
  Register(false);
  // Set before the connect, so the requests that set up the reader already get the wrong answers.
  reader_->SetFault(reader_sim::Fault::OtherCommand);
  const api::Ack ack = Command(R"({"action": {"id": 7, "name": "connect"}})");
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "unexpected response");
  EXPECT_TRUE(WaitPublished("state=error:unexpected response"));
  EXPECT_TRUE(WaitPublished("response=connect:FAILURE:unexpected response"));
  // Counted after the connect response has arrived. A thing's reports come in the order made, and
  // a ready report would precede that response, so it would be seen here.
  EXPECT_EQ(CountPublished("state=online:Ready to scan"), 0u);
}

// A configuration that cannot be applied leaves the reader meant to be connected but not set
// up: a scan is refused with the thing's error instead of being started on a closed link.
TEST_F(AgentTest, AScanAfterAFailedConfigurationIsRefusedWithTheThingsError) {
  Register(true);
  const std::string kPowerError = "invalid power setting, allowed interval [5,30]";
  // 31 is one above the allowed maximum of 30, so the changed configuration is kept but the
  // reconnect it starts fails.
  const api::Ack failed = Command(R"({"config": {"id": 7, "value": {"address": "127.0.0.1",
               "power": {"tx": 31, "rx": 20}, "region": "europe"}}})");
  EXPECT_EQ(failed.status(), api::FAILURE);
  EXPECT_EQ(failed.msg(),
            "configuration applied but an error occurred while reconnecting: " + kPowerError);
  ASSERT_TRUE(WaitPublished("state=error:" + kPowerError));

  // The first row is sent again at the end of the test, so single_scan has to stay first.
  const struct {
    const char* name;
    const char* step;
  } scans[] = {
      {"single_scan", R"({"action": {"id": 7, "name": "single_scan",
                         "input": {"active_time": 100}}})"},
      {"continuous_scan", R"({"action": {"id": 7, "name": "continuous_scan",
                             "input": {"active_time": 100, "idle_time": 100}}})"},
  };
  for (const auto& scan : scans) {
    const api::Ack ack = Command(scan.step);
    EXPECT_EQ(ack.status(), api::FAILURE) << scan.name;
    // The error is the one that stopped the set-up, not the "device is not connected" that a thing
    // never connected gives.
    EXPECT_EQ(ack.msg(), kPowerError) << scan.name;
    EXPECT_TRUE(WaitPublished("response=" + std::string(scan.name) + ":FAILURE:" + kPowerError))
        << ::testing::PrintToString(Published());
  }
  // Both scans ask for an active time of 100, so a window opened by either of them would show up
  // under this text.
  EXPECT_EQ(CountPublished("reader=Reading for 100ms"), 0u);

  // A configuration that applies sets the reader up again, and scans run.
  ASSERT_EQ(Command(R"({"config": {"id": 7, "value": {"address": "127.0.0.1",
               "power": {"tx": 21, "rx": 20}, "region": "europe"}}})")
                .status(),
            api::SUCCESS);
  // The very step refused above now succeeds, so the earlier error does not stick to the thing
  // once a configuration applies.
  ASSERT_EQ(Command(scans[0].step).status(), api::SUCCESS);
  EXPECT_TRUE(WaitPublished("scan=[" + kTagEpc + "]"));
}

TEST_F(AgentTest, DeletionsAndWrites) {
  Register(false);
  // With a name, the deletion is aimed at something within the thing and is refused; thing 7
  // itself stays registered.
  EXPECT_EQ(Command(R"({"delete": {"id": 7, "name": "mode"}})").msg(),
            "this request is not allowed for TAVU-RFID devices");
  EXPECT_EQ(Command(R"({"write": {"id": 7, "name": "mode", "value": 1}})").msg(),
            "this request is not allowed for TAVU-RFID devices");
  // Without a name the whole thing goes.
  EXPECT_EQ(Command(R"({"delete": {"id": 7}})").status(), api::SUCCESS);
  // From then on id 7 gets the same answer as an id that was never registered.
  EXPECT_EQ(Command(R"({"action": {"id": 7, "name": "connect"}})").msg(),
            "error handling action: device with id 7 does not exist in this agent");
}

}  // namespace
}  // namespace rfid_agent::testing
