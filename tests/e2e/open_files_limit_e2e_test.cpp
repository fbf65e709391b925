// The real agent started with a low soft limit of open files, as a service manager's default
// would leave it: it runs with the soft limit raised to the hard one and says so at debug.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>

#include "e2e/child_process.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 10000ms;
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// The "Max open files" soft and hard limits of /proc/<pid>/limits, as written there.
std::string OpenFilesLine(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) return line;
  }
  return {};
}

TEST(OpenFilesLimitTest, TheSoftLimitIsRaisedToTheHardOneAtStart) {
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed (util-linux)";
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // A hard limit the test may set without privileges, well above the soft one.
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  constexpr rlim_t soft = 256;
  if (hard <= soft) GTEST_SKIP() << "the hard limit of open files is " << hard;
  const std::string limits = "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard);

  // prlimit sets the limits and runs the agent in its own process.
  ChildProcess agent(
      {kPrlimit, limits, RFID_AGENT, "--id", "e2e-agent", "--debug", "--gateway", "127.0.0.1:1"},
      {{"RFID_TOKEN", "e2e-limit-token"}});
  ASSERT_TRUE(agent.WaitForOutput("Open files limit", kGuard)) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("\n", kGuard));
  const std::string expected = std::to_string(hard);
  EXPECT_TRUE(std::regex_search(OpenFilesLine(agent.Pid()),
                                std::regex("^Max open files +" + expected + " +" + expected + " ")))
      << OpenFilesLine(agent.Pid());
  EXPECT_NE(agent.Output().find("\tdebug\tOpen files limit\t{\"limit\": " + expected +
                                ", \"started-with\": " + std::to_string(soft) + "}"),
            std::string::npos)
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kGuard), 0) << agent.Output();
}

}  // namespace
}  // namespace rfid_agent::testing
