/*
 * Runs the reader check inside the test process against peers on the loopback address: a simulated
 * reader, a port nobody listens on, and a listener that speaks something else. A test brings up
 * its peer, builds a command line with Args for the peer's port, and passes it to Check, which
 * returns the exit status and both output streams. The assertions then compare the report with
 * what the simulator says of itself, or look at the single error line.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "junk_listener.h"
#include "reader_check/command_line.h"
#include "reader_sim/reader_sim.h"
#include "rfid/protocol/payloads/region.h"

namespace rfid_agent::reader_check {
namespace {

using nlohmann::json;

// What a run leaves behind. The status starts at -1, which is none of the exit statuses the tests
// expect (0, 1 and 2).
struct CheckRun {
  int status = -1;
  std::string out;
  std::string err;
};

// rfid-reader-check with args, as its main runs it.
CheckRun Check(const std::vector<std::string>& args) {
  // argv holds pointers into the strings of args, which live until the call is over. The program
  // name goes first, as main would get it, and is counted in the size.
  std::vector<const char*> argv{"rfid-reader-check"};
  for (const std::string& arg : args)
    argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  CheckRun run;
  run.status = RunReaderCheck(static_cast<int>(argv.size()), argv.data(), out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// A short scan and short answer waits, so that silent peers cost little time.
std::vector<std::string> Args(std::uint16_t port, std::vector<std::string> more = {}) {
  // The address goes last, after the extra options, so callers pass options only. With {"--json"}
  // the line ends in --json 127.0.0.1.
  std::vector<std::string> args{"--port", std::to_string(port), "--seconds",
                                "0.3",    "--timeout",          "0.3"};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back("127.0.0.1");
  return args;
}

// True for exactly one line that is ended: "a\n" passes, while "", "a" and "a\nb\n" do not.
bool OneLine(const std::string& text) {
  return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

// Starts a simulated reader with three tags, or returns null when it cannot start, so callers
// check the result before use. Port 0 lets the system pick a free port, which the tests read back
// with Port().
std::unique_ptr<reader_sim::ReaderSim> StartSim(reader_sim::Fault fault, bool e0Tags = false) {
  reader_sim::Options options;
  options.port = 0;
  options.tag_count = 3;
  options.rate = 200;
  options.epcs = {"E2000017220B0123456789AB"};
  options.e0_tags = e0Tags;
  options.fault = fault;
  auto sim = std::make_unique<reader_sim::ReaderSim>(options);
  // Start() returns something that tests as true on failure.
  if (sim->Start()) return nullptr;
  return sim;
}

// Readers that answer, cleanly or not: the check reports the settings and every tag of the
// field, each with its own signal strength, and the JSON adds up.
struct AnsweringCase {
  const char* name;
  reader_sim::Fault fault;
  bool e0Tags;
};

// GoogleTest finds this by its name and argument type and prints the case by name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const AnsweringCase& param, std::ostream* out) {
  *out << param.name;
}

class AnsweringReaderTest : public ::testing::TestWithParam<AnsweringCase> {};

TEST_P(AnsweringReaderTest, ReportsTheSettingsAndEveryTagOfTheField) {
  const auto sim = StartSim(GetParam().fault, GetParam().e0Tags);
  ASSERT_NE(sim, nullptr);
  std::map<std::string, double> field;  // EPC → dBm
  // The simulator keeps signal strength in tenths of a dBm, so -553 would be -55.3 dBm in the
  // report.
  for (const auto& tag : sim->Reader().Tags())
    field[tag.EpcText()] = tag.rssi / 10.0;

  const CheckRun run = Check(Args(sim->Port(), {"--json"}));
  // ASSERT, because without an answer there is no report to parse below.
  ASSERT_EQ(run.status, kExitAnswered) << run.err;
  EXPECT_EQ(run.err, "");
  const json report = json::parse(run.out);  // throws, and fails the test, when it is no JSON
  EXPECT_EQ(report["port"], sim->Port());
  EXPECT_EQ(report["power"]["tx_dbm"], sim->Reader().Power().Tx);
  EXPECT_EQ(report["power"]["rx_dbm"], sim->Reader().Power().Rx);
  EXPECT_EQ(report["region"],
            std::string(rfid::protocol::payloads::String(sim->Reader().Region())));
  EXPECT_EQ(report["frequencies_mhz"].size(), sim->Reader().Frequencies().size());

  const json& scan = report["scan"];
  EXPECT_TRUE(scan["error"].is_null()) << scan["error"];
  // The tags of the report are gathered by EPC, in the same shape as field, while their reads are
  // added up to check the total.
  std::map<std::string, double> seen;
  std::uint64_t reads = 0;
  for (const json& tag : scan["tags"]) {
    seen[tag["epc"]] = tag["rssi_max_dbm"];
    reads += tag["reads"].get<std::uint64_t>();
    EXPECT_LE(tag["first_seen_s"].get<double>(), tag["last_seen_s"].get<double>());
  }
  // Equal maps mean that no tag is missing, none is extra and none carries another's strength. The
  // doubles can be compared exactly because the JSON library writes them so that they parse back
  // to the same value.
  EXPECT_EQ(seen, field);
  EXPECT_EQ(scan["distinct_tags"], field.size());
  EXPECT_EQ(scan["reads"], reads);
  EXPECT_GT(scan["reads_per_second"].get<double>(), 0.0);
}

// The last argument names the tests after their cases. GoogleTest takes only letters, digits and
// underscores here, and the names must differ.
INSTANTIATE_TEST_SUITE_P(
    Readers, AnsweringReaderTest,
    ::testing::Values(AnsweringCase{"Healthy", reader_sim::Fault::None, false},
                      AnsweringCase{"TagsHoldingTheEndByte", reader_sim::Fault::None, true},
                      AnsweringCase{"GarbageBetweenFrames", reader_sim::Fault::Garbage, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The table for people: a row per EPC of the field and the summary.
TEST(ReaderCheckTest, TheTextReportHasARowPerTagAndASummary) {
  const auto sim = StartSim(reader_sim::Fault::None);
  ASSERT_NE(sim, nullptr);
  const CheckRun run = Check(Args(sim->Port()));
  ASSERT_EQ(run.status, kExitAnswered) << run.err;
  EXPECT_NE(run.out.find("region       Europe"), std::string::npos) << run.out;
  for (const auto& tag : sim->Reader().Tags()) {
    // The newline before and the space after tie the match to the first column, so an EPC inside
    // another cell or as the start of a longer one does not count.
    EXPECT_NE(run.out.find("\n" + tag.EpcText() + " "), std::string::npos) << run.out;
  }
  EXPECT_NE(run.out.find("reads/s), " + std::to_string(sim->Reader().Tags().size()) +
                         " distinct tag(s)\n"),
            std::string::npos)
      << run.out;
}

// A busy reader still answers: a reader is there, its refusals are shown.
TEST(ReaderCheckTest, ABusyReaderAnswersWithItsRefusals) {
  const auto sim = StartSim(reader_sim::Fault::Busy);
  ASSERT_NE(sim, nullptr);
  const CheckRun run = Check(Args(sim->Port(), {"--json"}));
  ASSERT_EQ(run.status, kExitAnswered) << run.err;
  const json report = json::parse(run.out);
  // A refused query puts an object with "error" where the value would be. contains() returns false
  // for a plain string or number, so a normal answer fails the check instead of throwing.
  EXPECT_TRUE(report["power"].contains("error")) << report;
  EXPECT_TRUE(report["region"].contains("error")) << report;
}

// The port of a socket bound and closed again: nothing listens there.
std::uint16_t ClosedPort() {
  // Closed when the function returns, which frees the port again. It is bound but never listens,
  // so a connection to it is refused.
  const common::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // 0 stands for failure here; no bound socket has that port, and the calling test asserts that it
  // is not 0.
  if (::bind(socket.Get(), raw, length) != 0 || ::getsockname(socket.Get(), raw, &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// No reader at the address: status 2, one line naming the address and why, nothing on stdout.
struct NoReaderCase {
  const char* name;
  // Brings up what answers (or not) and returns its port; what it keeps alive goes in hold.
  std::function<std::uint16_t(std::shared_ptr<void>& hold)> peer;
  // What the line says before the address, or after it when it starts with a space.
  const char* line;
};

void PrintTo(const NoReaderCase& param, std::ostream* out) {
  *out << param.name;
}

class NoReaderTest : public ::testing::TestWithParam<NoReaderCase> {};

TEST_P(NoReaderTest, EndsWithStatusTwoAndOneLine) {
  // Owns the peer until the test ends, so that it stays up through both runs.
  std::shared_ptr<void> hold;
  const std::uint16_t port = GetParam().peer(hold);
  ASSERT_NE(port, 0);
  // Runs with --json and without it: the failure must look the same in both, with nothing on
  // stdout, so that a script never reads half a report.
  for (const std::vector<std::string>& output : {std::vector<std::string>{"--json"}, {}}) {
    const CheckRun run = Check(Args(port, output));
    EXPECT_EQ(run.status, kExitNoReader) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string line = GetParam().line;
    const std::string prefix =
        "rfid-reader-check: " + (line.front() == ' ' ? address + line : line + " " + address) +
        ": ";
    // Only the start of the line is fixed; the reason after the last colon is left open.
    EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, NoReaderTest,
    ::testing::Values(NoReaderCase{"Refused", [](std::shared_ptr<void>&) { return ClosedPort(); },
                                   "cannot connect to"},
                      NoReaderCase{"SilentReader",
                                   [](std::shared_ptr<void>& hold) -> std::uint16_t {
                                     std::shared_ptr<reader_sim::ReaderSim> sim =
                                         StartSim(reader_sim::Fault::Silent);
                                     // Shares ownership with the test. With the local pointer
                                     // alone the simulator would be gone when the lambda returns.
                                     // If it did not start, the port 0 below makes the test stop.
                                     hold = sim;
                                     return sim ? sim->Port() : 0;
                                   },
                                   "no reader answers at"},
                      NoReaderCase{"NotTheReaderProtocol",
                                   [](std::shared_ptr<void>& hold) -> std::uint16_t {
                                     const auto listener =
                                         std::make_shared<testing::JunkListener>();
                                     // Without this the listener would close on return, and the
                                     // run would meet a refused connection instead of a wrong
                                     // protocol.
                                     hold = listener;
                                     return listener->Port();
                                   },
                                   " does not speak the reader protocol"}),
    [](const auto& param) { return std::string(param.param.name); });

// A wrong command line: status 1 and one line, before any connection is tried.
TEST(ReaderCheckTest, UsageErrorsEndWithStatusOneAndOneLine) {
  // Covers a missing address, a host name, an address with a port attached, values out of range
  // (70000 is above the largest port, 65535), text for a number, an unknown option and a second
  // address. The lines go to Check as they stand, because Args would add a valid address and
  // options.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"reader.example"},
      {"192.168.1.10:9000"},
      {"--seconds", "0", "127.0.0.1"},
      {"--seconds", "soon", "127.0.0.1"},
      {"--timeout", "61", "127.0.0.1"},
      {"--port", "70000", "127.0.0.1"},
      {"--port", "0", "127.0.0.1"},
      {"--bogus", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.2"},
  };
  for (const auto& args : cases) {
    const CheckRun run = Check(args);
    // The arguments joined for the failure messages, since the cases have no names.
    std::string shown;
    for (const std::string& arg : args)
      shown += " " + arg;
    EXPECT_EQ(run.status, kExitUsage) << shown << ": " << run.err;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_TRUE(OneLine(run.err)) << shown << ": " << run.err;
    EXPECT_EQ(run.err.rfind("rfid-reader-check: ", 0), 0u) << shown << ": " << run.err;
  }
}

// Help and version share the status of an answered check, 0, and print to stdout, where errors go
// to stderr.
TEST(ReaderCheckTest, HelpAndVersionEndWithStatusZero) {
  const CheckRun help = Check({"--help"});
  EXPECT_EQ(help.status, kExitAnswered);
  EXPECT_NE(help.out.find("--seconds"), std::string::npos) << help.out;
  const CheckRun version = Check({"--version"});
  EXPECT_EQ(version.status, kExitAnswered);
  // A space follows the program name here, where an error line has a colon.
  EXPECT_EQ(version.out.rfind("rfid-reader-check ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace rfid_agent::reader_check
