// Runs the real rfid-agent program.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "agentconfig/run_program.h"
#include "agentconfig/test_support.h"
#include "exporter/http_server.h"

namespace rfid_agent::agentconfig {
namespace {

using testing::ProgramOptions;
using testing::ProgramRun;
using testing::RunProgram;
using testing::TempDir;

// The project's version as the build gives it, its dots taken literally.
std::string VersionPattern() {
  // Dots are the one character escaped, so 1.2.3 becomes 1\.2\.3 and cannot match 1x2x3. Anything
  // else in the version goes into the pattern as it stands, so it must not contain other
  // characters with a regex meaning.
  std::string pattern;
  for (const char c : std::string_view(RFID_PROJECT_VERSION)) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The commit is the abbreviated revision, "-dirty" when the checkout had uncommitted changes,
// or "unknown" outside a git checkout.
const std::regex kVersionBlock("Version : " + VersionPattern() +
                               "\nCommit  : (?:[0-9a-f]{7,}(?:-dirty)?|unknown)\nBuilt   : "
                               "\\d{2}\\.\\d{2}\\.\\d{4} \\d{2}:\\d{2}:\\d{2}\n");

// Takes the options by value, so the changes made here do not reach a caller that uses the same
// options again. A working directory given by the caller is replaced, which makes relative paths
// in the arguments refer to the test's own directory.
ProgramRun RunAgent(ProgramOptions options, const TempDir& dir) {
  options.working_directory = dir.Str();
  // emplace keeps a HOME that the test has already set. Otherwise the home directory is the
  // temporary one, so the result does not depend on files of the user who runs the tests.
  options.env.emplace("HOME", dir.Str());
  // A run that gets past its configuration goes on until it is stopped, so it needs a text to wait
  // for. Runs that fail early or print the version end by themselves without writing this one.
  if (options.stop_after.empty()) options.stop_after = "\tStarting\t";
  return RunProgram(RFID_AGENT_BINARY, options);
}

// The fatal line: local date and time, a blank, the message.
void ExpectFatal(const std::string& err, const std::string& message) {
  // regex_match must cover the whole text and the dot does not match a newline, so this accepts
  // exactly one line. A second line on standard error, such as a warning, fails the test.
  const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (.*)\n");
  std::smatch match;
  // An ASSERT leaves this helper but not the test that called it. The return here still matters,
  // because match[1] holds nothing useful after a failed match.
  ASSERT_TRUE(std::regex_match(err, match, line)) << err;
  EXPECT_EQ(match[1], message);
}

// The version block must be the entire standard output, and it is there even though the run fails.
// This fixes the order: version first, then the configuration check, which ends with status 1.
TEST(CommandLineTest, NothingGivenPrintsTheVersionThenMissingId) {
  TempDir dir;
  const ProgramRun run = RunAgent({}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(run.out, kVersionBlock)) << run.out;
  ExpectFatal(run.err, "agent configuration error: missing agent id");
}

// Both cases would fail if the configuration were looked at: neither gives an id, and each names a
// file that does not exist. Status 0 and an empty standard error show that the version request
// ends the run first, whether it comes from a flag or from the environment.
TEST(CommandLineTest, VersionEndsBeforeAnyCheck) {
  TempDir dir;
  for (const ProgramOptions& options :
       {ProgramOptions{{"--version", "--config-file", "/nonexistent/agent.json"}, {}, {}, {}},
        ProgramOptions{{}, {{"RFID_VERSION", "true"}, {"RFID_CONFIG-FILE", "x.json"}}, {}, {}}}) {
    const ProgramRun run = RunAgent(options, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_match(run.out, kVersionBlock)) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLineTest, BadCommandLineEndsWithStatusTwoBeforeTheVersion) {
  TempDir dir;
  // The first element spells out its type because the type of the whole list is deduced from it.
  // The bare braces after it are then converted to vectors of strings.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                               {"--tokn=S3cr3t"},
                                               {"--debug=maybe"},
                                               {"--id", "a", "--debug=S3cr3t"},
                                               {"--version=S3cr3t"},
                                               {"-tS3cr3t"},
                                               {"--help=S3cr3t"},
                                               {"--help"},
                                               {"-h"},
                                               {"--token"}}) {
    const ProgramRun run = RunAgent({args, {}, {}, {}}, dir);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_EQ(run.out, "") << args.back();
    // No case passes --config-file itself, so finding that name shows that the list of flags was
    // printed. Requests for help take the same path: status 2, with the text on standard error and
    // nothing on standard output.
    EXPECT_NE(run.err.find("--config-file"), std::string::npos) << run.err;
    // Part of a secret may end up behind a mistyped flag such as --tokn, or behind one that takes
    // another kind of value. The error may therefore name the flag but must not repeat what was
    // given with it.
    EXPECT_EQ(run.err.find("S3cr3t"), std::string::npos) << run.err;
  }
}

TEST(CommandLineTest, IdAndTokenAreEnoughToStart) {
  TempDir dir;
  const ProgramRun run = RunAgent({{"--id", "agent-1", "--token", "S3cr3tToken"}, {}, {}, {}}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::regex_search(run.out, kVersionBlock)) << run.out;
  EXPECT_NE(run.out.find("\tinfo\tStarting\t{\"address\": \"127.0.0.1:9090\"}\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Debug mode"), std::string::npos);
  EXPECT_EQ(run.out.find("Metrics endpoint"), std::string::npos);
  // S3cr3t is the beginning of the token, so this also catches a log line that prints the token
  // shortened.
  EXPECT_EQ(run.out.find("S3cr3t"), std::string::npos);
  EXPECT_EQ(run.err.find("S3cr3t"), std::string::npos);
}

TEST(CommandLineTest, EnvironmentAndFlagPrecedence) {
  TempDir dir;
  const std::map<std::string, std::string> env = {{"RFID_ID", "agent-1"},
                                                  {"RFID_TOKEN", "S3cr3tToken"},
                                                  {"RFID_GATEWAY", "127.0.0.2:9"},
                                                  {"RFID_DEBUG", "true"}};
  ProgramRun run = RunAgent({{}, env, {}, {}}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Starting\t{\"address\": \"127.0.0.2:9\"}"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\tdebug\tDebug mode\n"), std::string::npos) << run.out;

  run = RunAgent({{"--gateway", "127.0.0.3:9", "--debug=false"}, env, {}, {}}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Starting\t{\"address\": \"127.0.0.3:9\"}"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Debug mode"), std::string::npos) << run.out;
}

// A threshold of warn hides the info lines and debug shows the debug line. In the last case
// --debug wins over a threshold of error, so the debug line is still written.
TEST(CommandLineTest, LogLevelSetsTheThreshold) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stop_after;  // a line the run writes
    std::vector<std::string> absent;
  };
  const std::vector<std::string> agent = {"--id",        "a",         "--token",
                                          "S3cr3tToken", "--gateway", "127.0.0.1:1"};
  std::vector<std::string> with_debug = agent;
  with_debug.push_back("--debug");
  const Case cases[] = {
      // Nothing listens on port 1: "Gateway connection failed" (warn) repeats.
      {agent, {{"RFID_LOG_LEVEL", "warn"}}, "\twarn\tGateway connection failed\t", {"\tinfo\t"}},
      {agent, {{"RFID_LOG_LEVEL", "debug"}}, "\tdebug\tDebug mode\n", {}},
      {with_debug, {{"RFID_LOG_LEVEL", "error"}}, "\tdebug\tDebug mode\n", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Starting is logged at level info and would not appear at warn, so each case brings its own
    // text to stop at. The later check for that text fails if the run ended without writing it.
    ProgramOptions options{c.args, c.env, dir.Str(), c.stop_after};
    options.env.emplace("HOME", dir.Str());
    const ProgramRun run = RunProgram(RFID_AGENT_BINARY, options);
    // The leading colons are needed: inside this namespace, plain testing means the project's own
    // test helpers and not GoogleTest.
    const std::string shown = ::testing::PrintToString(c.env);
    EXPECT_EQ(run.status, 0) << shown << run.err;
    EXPECT_NE(run.out.find(c.stop_after), std::string::npos) << run.out;
    for (const std::string& text : c.absent) {
      EXPECT_EQ(run.out.find(text), std::string::npos) << shown << "\n" << run.out;
    }
  }
}

// Id and token are given, so the level is the one thing wrong. The full message is compared, which
// also proves that the rejected value is not repeated in it.
TEST(CommandLineTest, MalformedLogLevelIsFatal) {
  TempDir dir;
  const ProgramRun run =
      RunAgent({{"--id", "a", "--token", "t"}, {{"RFID_LOG_LEVEL", "S3cr3t"}}, {}, {}}, dir);
  EXPECT_EQ(run.status, 1);
  ExpectFatal(run.err,
              "agent configuration error: 'log-level' expects one of the levels debug, info, warn "
              "or error");
}

// A variable that is set but empty counts as not set, so the default gateway is used and no
// missing gateway is reported.
TEST(CommandLineTest, EmptyGatewayVariableIsIgnored) {
  TempDir dir;
  const ProgramRun run =
      RunAgent({{"--id", "a", "--token", "t"}, {{"RFID_GATEWAY", ""}}, {}, {}}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Starting\t{\"address\": \"127.0.0.1:9090\"}"), std::string::npos)
      << run.out;
}

// Both id and token are missing here, and the single fatal line names the id.
TEST(CommandLineTest, MissingIdIsReportedBeforeMissingToken) {
  TempDir dir;
  const ProgramRun run = RunAgent({{"--gateway", "127.0.0.1:1"}, {}, {}, {}}, dir);
  EXPECT_EQ(run.status, 1);
  ExpectFatal(run.err, "agent configuration error: missing agent id");
}

TEST(CommandLineTest, WrongAgentTypeInTheFileIsFatal) {
  TempDir dir;
  // Id and token are valid, so the type is the only reason to refuse this file. The version block
  // is still printed, since it comes before the file is loaded.
  dir.Write("agent.yaml", "type: other.agent\nid: a\ntoken: t\n");
  const ProgramRun run = RunAgent({{"--config-file", "./agent.yaml"}, {}, {}, {}}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(run.out, kVersionBlock)) << run.out;
  ExpectFatal(run.err,
              "error loading config file: other.agent is the wrong agent type. The agent type "
              "must be: tavu.rfid");
}

TEST(CommandLineTest, ConfigurationFileFromTheEnvironment) {
  TempDir dir;
  // Keys in the file carry no RFID_ prefix and may be in capitals. The variable gives conf/agent
  // without an extension, and the search adds .env.
  dir.Write("conf/agent.env", "ID=agent-9\nTOKEN=S3cr3tToken\nGATEWAY=127.0.0.4:9\n");
  const std::map<std::string, std::string> cases[] = {
      {{"RFID_CONFIG-FILE", "conf/agent"}},
      {{"RFID_CONFIG_FILE", "conf/agent"}},
      // The hyphenated name wins.
      {{"RFID_CONFIG-FILE", "conf/agent"}, {"RFID_CONFIG_FILE", "elsewhere/agent"}},
  };
  for (const auto& env : cases) {
    const ProgramRun run = RunAgent({{}, env, {}, {}}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Starting\t{\"address\": \"127.0.0.4:9\"}"), std::string::npos)
        << run.out;
  }
}

TEST(CommandLineTest, FileProblemsAreFatalWithoutSecrets) {
  TempDir dir;
  dir.Write("broken.env", "ID=a\nTOKEN=\"S3cr3tToken\nS3cr3tToken\n");
  // The path asks for broken.txt, yet broken.env is loaded: the given extension is dropped before
  // the search.
  ProgramRun run = RunAgent({{"--config-file", dir.Str() + "/broken.txt"}, {}, {}, {}}, dir);
  EXPECT_EQ(run.status, 1);
  ExpectFatal(run.err,
              "error loading config file: While parsing config: line 2: a quoted value is not "
              "closed");

  // A bare file name gives no directory to search, so the list in the message is empty. The other
  // tests write ./agent.yaml for this reason.
  run = RunAgent({{"--config-file", "agent.yaml"}, {}, {}, {}}, dir);
  EXPECT_EQ(run.status, 1);
  ExpectFatal(run.err, "error loading config file: Config File \"agent\" Not Found in \"[]\"");
}

TEST(CommandLineTest, MetricsAddressFromTheEnvironmentOrTheFile) {
  TempDir dir;
  dir.Write("agent.yaml", "id: a\ntoken: S3cr3tToken\nmetrics: 127.0.0.1:0\n");
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The log must show
  // the port really bound, which is why the pattern below demands a first digit from 1 to 9.
  for (const ProgramOptions& options : {
           ProgramOptions{{"--id", "a", "--token", "S3cr3tToken"},
                          {{"RFID_METRICS", "127.0.0.1:0"}},
                          {},
                          "Metrics endpoint"},
           ProgramOptions{{"--config-file", "./agent.yaml"}, {}, {}, "Metrics endpoint"},
       }) {
    const ProgramRun run = RunAgent(options, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex("\tinfo\tMetrics endpoint listening\t\\{\"address\": "
                                              "\"127\\.0\\.0\\.1:[1-9][0-9]*\"\\}\n")))
        << run.out;
    EXPECT_EQ(run.out.find("S3cr3t"), std::string::npos);
  }
}

TEST(CommandLineTest, MalformedMetricsAddressIsAConfigurationError) {
  TempDir dir;
  // One case for each way to be wrong: a host name instead of a numeric address, no port, and a
  // port above 65535. All three give the same message.
  for (const std::string address : {"localhost:9464", "127.0.0.1", "127.0.0.1:70000"}) {
    const ProgramRun run =
        RunAgent({{"--id", "a", "--token", "t"}, {{"RFID_METRICS", address}}, {}, {}}, dir);
    EXPECT_EQ(run.status, 1) << address;
    ExpectFatal(run.err,
                "agent configuration error: 'metrics' expects host:port with a numeric IP "
                "address (for example 127.0.0.1:9464)");
  }
}

TEST(CommandLineTest, MetricsAddressInUseIsLoggedAndTheAgentRunsOn) {
  TempDir dir;
  // The test takes a free port itself and hands the resulting address to the agent, whose bind
  // must then fail. The server object lives until the end of the test, so the port stays occupied
  // for the whole run.
  const auto any = exporter::ParseListenAddress("127.0.0.1:0");
  ASSERT_TRUE(any.ok());
  const auto taken =
      exporter::HttpServer::Listen(*any, [](std::string_view) { return exporter::HttpResponse{}; });
  ASSERT_TRUE(taken.ok());
  const std::string address = (*taken)->Address();

  // The stop text fits the error line too, since that also begins with Metrics endpoint. A failed
  // endpoint costs the metrics but not the agent, so the status is still 0.
  const ProgramRun run = RunAgent({{"--id", "a", "--token", "S3cr3tToken"},
                                   {{"RFID_METRICS", address}},
                                   {},
                                   "Metrics endpoint"},
                                  dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\terror\tMetrics endpoint not started\t{\"address\": \"" + address +
                         "\", \"error\": \"bind: Address already in use\"}\n"),
            std::string::npos)
      << run.out;
  // The agent went on to the gateway and ended on the stop signal as usual.
  EXPECT_NE(run.out.find("\tinfo\tConnecting to the gateway"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\tinfo\tExiting\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("S3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace rfid_agent::agentconfig
