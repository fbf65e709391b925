// A churn soak of the real agent: gateway-sim ends the command stream at random moments with
// every status it can send, and the agent is started and stopped with SIGTERM at random
// moments, several agents side by side. It passes when no agent aborts or stops reconnecting,
// every stop ends with status 0, and an agent's fds and threads are back to their start value at
// each reconnect.
//
// The short form (for CI) runs until 40 reconnects and 10 stops; RFID_SOAK_SECONDS runs it for
// that long instead. RFID_SOAK_SEED replays the random choices of a run (its timing is the
// machine's).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "e2e/child_process.h"
#include "e2e/process_census.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Agents running side by side, each with its own gateway and reader.
constexpr int kSlots = 4;
// The short form.
constexpr int kShortReconnects = 40;
constexpr int kShortStops = 10;
// Each connection holds its stream this long before its case begins: longer than the agent's
// first back-off (1 s), so no break counts as quick and the back-off stays at 1 s.
constexpr auto kHold = 1150ms;
// How long an agent's fds and threads may take to come back after a reconnect (within the hold),
// how often they are counted meanwhile, and how many equal counts in a row make the start value.
constexpr auto kSettle = 900ms;
constexpr auto kSamplePeriod = 10ms;
constexpr std::size_t kSteadySamples = 10;
// Bounds the real programs' start-up, stop and each connection; catches hangs, times nothing.
constexpr auto kGuard = 20s;

// The stream whose census is the start value: the first connection is where the agent and gRPC
// make what they keep for the process's life, so the start is taken at the first reconnect.
constexpr int kStartStream = 2;
// gRPC's internal pools grow and shrink on their own (a timer or event-engine thread more while
// busy, the callback queue's pair while calls complete), so its threads may stand this much above
// their start; the agent's own threads and every fd must be back exactly.
constexpr int kLibraryThreadSlack = 4;

const std::string kToken = "soak-secret-token";
// The runner's first line: the agent takes the stop signals from then on.
const std::string kRunning = "Connecting to the gateway";

bool BackToStart(const Census& now, const Census& start) {
  return now.fds == start.fds && now.ownThreads == start.ownThreads &&
         now.libraryThreads <= start.libraryThreads + kLibraryThreadSlack;
}

// Every status a gateway can end the stream with, but those that make the agent give up.
constexpr std::array kReconnectCodes = {"OK",
                                        "CANCELLED",
                                        "UNKNOWN",
                                        "INVALID_ARGUMENT",
                                        "DEADLINE_EXCEEDED",
                                        "ALREADY_EXISTS",
                                        "PERMISSION_DENIED",
                                        "RESOURCE_EXHAUSTED",
                                        "ABORTED",
                                        "OUT_OF_RANGE",
                                        "UNIMPLEMENTED",
                                        "INTERNAL",
                                        "UNAVAILABLE",
                                        "DATA_LOSS",
                                        "UNAUTHENTICATED"};
// A refusal: the agent ends with status 3 by design.
constexpr std::array kRefusalCodes = {"FAILED_PRECONDITION", "NOT_FOUND"};

std::string Thing(const std::string& reader) {
  return R"({"thing": 7}, {"config": {"id": 7, "value": {"address": ")" + reader +
         R"(", "power": {"tx": 26, "rx": 20}, "region": "europe"}}})";
}

std::string Connected(const std::string& reader) {
  return R"({"state": "INITIALIZE"}, )" + Thing(reader) +
         R"(, {"state": "READY"}, {"wait_acks": 5000}, {"action": {"id": 7, "name": "connect"}},
         {"wait": {"event": "action_response", "count": 1, "timeout": 5000}})";
}

// Where the stream ends: the steps after the hold, up to a pause of `jitter` ms before the end.
struct EndCase {
  const char* name;
  int maxJitterMs;
  std::string (*steps)(const std::string& reader);
};

const EndCase kEndCases[] = {
    {"right after a thing", 10,
     [](const std::string& reader) { return R"({"state": "READY"}, )" + Thing(reader); }},
    {"during Initialize", 20,
     [](const std::string& reader) {
       return R"({"state": "INITIALIZE"}, )" + Thing(reader) +
              R"(, {"action": {"id": 7, "name": "connect"}})";
     }},
    {"mid-action", 30,
     [](const std::string& reader) {
       return R"({"state": "READY"}, )" + Thing(reader) +
              R"(, {"wait_acks": 5000}, {"action": {"id": 7, "name": "connect"}})";
     }},
    {"mid-scan", 300,
     [](const std::string& reader) {
       return Connected(reader) + R"(,
         {"action": {"id": 7, "name": "continuous_scan",
                     "input": {"active_time": 400, "idle_time": 50}}},
         {"wait": {"event": "update", "count": 20, "timeout": 5000}})";
     }},
};

// What every slot adds up, and what went wrong.
struct Tally {
  std::atomic<int> reconnects = 0;
  std::atomic<int> stops = 0;
  std::atomic<int> refusals = 0;
  std::atomic<int> aborts = 0;
  std::atomic<int> hangs = 0;     // agents that stopped reconnecting
  std::atomic<int> censuses = 0;  // reconnects whose fds and threads were compared
  std::atomic<int> missed = 0;    // holds over before a sample could be taken
  common::Mutex mutex;
  std::vector<std::string> failures ABSL_GUARDED_BY(mutex);
  std::optional<Census> firstStart ABSL_GUARDED_BY(mutex);
  std::optional<Census> lastCensus ABSL_GUARDED_BY(mutex);

  void Fail(const std::string& what) {
    const common::MutexLock lock(mutex);
    failures.push_back(what);
  }
};

// When the soak stops starting rounds: after a duration, or once the short form's counts are
// reached.
struct Goal {
  std::optional<Clock::time_point> until;

  bool Reached(const Tally& tally) const {
    if (until) return Clock::now() >= *until;
    return tally.reconnects >= kShortReconnects && tally.stops >= kShortStops;
  }
};

// A loopback network of this test process's own, so that its readers can take the reader port
// (9000) without meeting another run.
std::string OwnLoopbackPrefix() {
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(100 + ((pid >> 8) & 0x7f)) + "." + std::to_string(pid & 0xff) +
         ".";
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Lines a crash, an assertion or a sanitizer leaves in an agent's output.
std::optional<std::string> CrashTrace(const std::string& output) {
  for (const char* mark : {"assertion failed", "Sanitizer", "runtime error:"}) {
    const auto at = output.find(mark);
    if (at != std::string::npos) {
      const auto start = output.rfind('\n', at);
      return output.substr(start == std::string::npos ? 0 : start + 1, 2000);
    }
  }
  return std::nullopt;
}

// One agent at a time between its own gateway-sim and reader-sim, round after round.
class Slot {
 public:
  Slot(int index, std::uint32_t seed, const std::filesystem::path& dir, Tally& tally)
      : index_(index), random_(seed), dir_(dir), tally_(tally) {
    reader_ = OwnLoopbackPrefix() + std::to_string(10 + index);
    readerSim_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{READER_SIM, "--address", reader_, "--port", "9000", "--tags", "20",
                                 "--rate", "500"},
        std::map<std::string, std::string>{});
  }

  void Run(const Goal& goal) {
    if (!readerSim_->WaitForOutput("listening", kGuard)) {
      fail("reader-sim did not start: " + readerSim_->Output());
      return;
    }
    while (!goal.Reached(tally_))
      round();
  }

 private:
  enum class Kind { Reconnects, EarlyStop, Refusal };

  struct Plan {
    Kind kind = Kind::Reconnects;
    const EndCase* where = nullptr;
    std::string code;
    int jitterMs = 0;
    int replyDelayMs = 0;  // the gateway's answer to each call: calls are in flight at the end
    int streams = 1;       // streams to see before the stop
    std::chrono::milliseconds stopAfter{0};  // after the last of them, or after the start

    std::string Text() const {
      std::ostringstream text;
      text << where->name << ", " << code << ", jitter " << jitterMs << " ms, replies after "
           << replyDelayMs << " ms, ";
      switch (kind) {
        case Kind::Reconnects:
          text << streams << " streams, stop " << stopAfter.count() << " ms after the last";
          break;
        case Kind::EarlyStop:
          text << "stop " << stopAfter.count() << " ms after the runner's start";
          break;
        case Kind::Refusal:
          text << "refused";
          break;
      }
      return text.str();
    }
  };

  int pick(int low, int high) { return std::uniform_int_distribution(low, high)(random_); }

  Plan plan() {
    Plan plan;
    plan.where = &kEndCases[pick(0, static_cast<int>(std::size(kEndCases)) - 1)];
    plan.jitterMs = pick(0, plan.where->maxJitterMs);
    plan.replyDelayMs = pick(0, 2) == 0 ? 0 : pick(1, 25);
    const int kind = pick(0, 11);
    if (kind == 0) {
      plan.kind = Kind::Refusal;
      plan.code = kRefusalCodes[pick(0, static_cast<int>(kRefusalCodes.size()) - 1)];
    } else {
      plan.code = kReconnectCodes[pick(0, static_cast<int>(kReconnectCodes.size()) - 1)];
      if (kind == 1) {
        plan.kind = Kind::EarlyStop;
        plan.stopAfter = std::chrono::milliseconds(pick(0, 500));
      } else {
        plan.streams = pick(kStartStream + 1, 6);
        plan.stopAfter = std::chrono::milliseconds(pick(0, 2600));
      }
    }
    return plan;
  }

  void fail(const std::string& what) {
    tally_.Fail("slot " + std::to_string(index_) + ", round " + std::to_string(round_) + " (" +
                plan_.Text() + "): " + what);
  }

  // Reads the programs' output until the condition holds. False when the guard runs out, or
  // when the agent or the gateway ends first (unless agentMayEnd).
  bool watch(const std::function<bool()>& condition, Clock::time_point deadline,
             bool agentMayEnd = false) {
    while (true) {
      readerSim_->ReadAvailable(0ms);
      agent_->ReadAvailable(0ms);
      if (condition()) return true;
      if (agent_->Wait(0ms)) {
        if (!agentMayEnd) fail("the agent ended unasked; " + agentEnd());
        return false;
      }
      if (gateway_->Wait(0ms)) {
        fail("gateway-sim ended: " + gateway_->Output());
        return false;
      }
      if (Clock::now() >= deadline) return false;
      // Most conditions watch the gateway's output: wait on it.
      gateway_->ReadAvailable(5ms);
    }
  }

  // The agent's exit status (or that it still runs) and the end of its output.
  std::string agentEnd() {
    const std::optional<int> status = agent_->Wait(0ms);
    return (status ? "status " + std::to_string(*status) : std::string("still running")) +
           ", its output:\n" +
           agent_->Output().substr(agent_->Output().size() > 6000 ? agent_->Output().size() - 6000
                                                                  : 0);
  }

  int greetings() const { return CountOf(gateway_->Output(), "\"greeting\":true"); }

  bool startGateway() {
    const auto scenario = dir_ / ("slot" + std::to_string(index_) + ".json");
    std::ofstream(scenario) << R"({"steps": [{"pause": )" << kHold.count() << "}, "
                            << plan_.where->steps(reader_) << R"(, {"pause": )" << plan_.jitterMs
                            << R"(}, {"end": ")" << plan_.code << R"("}]})";
    gateway_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{GATEWAY_SIM, "--address", "127.0.0.1", "--port", "0", "--id",
                                 "soak-agent", "--each-connection", "--summary", "--reply-delay",
                                 std::to_string(plan_.replyDelayMs), "--scenario",
                                 scenario.string()},
        std::map<std::string, std::string>{{"GATEWAY_SIM_TOKEN", kToken}});
    if (!gateway_->WaitForOutput("\"listening\"", kGuard)) {
      fail("gateway-sim did not start: " + gateway_->Output());
      return false;
    }
    std::smatch port;
    const std::string output = gateway_->Output();
    if (!std::regex_search(output, port, std::regex(R"("port":(\d+))"))) {
      fail("no port in " + output);
      return false;
    }
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{RFID_AGENT, "--id", "soak-agent", "--gateway",
                                 "127.0.0.1:" + port[1].str()},
        std::map<std::string, std::string>{{"RFID_TOKEN", kToken}});
    return true;
  }

  // Whether the stream's hold is over: the gateway has sent it a command.
  bool holdOver(int stream) {
    gateway_->ReadAvailable(0ms);
    return gateway_->Output().find(R"({"event":"sent","stream":)" + std::to_string(stream) + ",") !=
           std::string::npos;
  }

  // Samples the agent's census while the stream's hold lasts, until `enough` says the samples
  // suffice or the settle time is up. Samples taken after the hold are no equivalent moment:
  // they are dropped.
  std::vector<Census> sampleHold(int stream,
                                 const std::function<bool(const std::vector<Census>&)>& enough) {
    const auto deadline = Clock::now() + kSettle;
    std::vector<Census> samples;
    while (!agent_->Wait(0ms) && Clock::now() < deadline) {
      const std::optional<Census> sample = TakeCensus(agent_->Pid());
      if (!sample || holdOver(stream)) break;
      samples.push_back(*sample);
      if (enough(samples)) break;
      agent_->ReadAvailable(kSamplePeriod);
    }
    return samples;
  }

  // At each reconnect, while the stream is up and no reader connected (the hold), the agent's
  // fds and threads must be back to their start value: what they were at the start stream, once
  // steady (threads come and go around a stream's start).
  void checkCensus(int stream, std::optional<Census>& start) {
    if (stream < kStartStream) return;
    if (stream == kStartStream) {
      const std::vector<Census> samples = sampleHold(stream, [](const auto& taken) {
        return taken.size() >= kSteadySamples &&
               std::all_of(taken.end() - kSteadySamples, taken.end(),
                           [&](const Census& one) { return one == taken.back(); });
      });
      if (samples.size() < kSteadySamples ||
          !std::all_of(samples.end() - kSteadySamples, samples.end(),
                       [&](const Census& one) { return one == samples.back(); })) {
        ++tally_.missed;
        return;
      }
      start = samples.back();
      const common::MutexLock lock(tally_.mutex);
      if (!tally_.firstStart) tally_.firstStart = start;
      return;
    }
    if (!start) return;
    const std::vector<Census> samples =
        sampleHold(stream, [&](const auto& taken) { return BackToStart(taken.back(), *start); });
    if (samples.empty()) {
      ++tally_.missed;
      return;
    }
    ++tally_.censuses;
    {
      const common::MutexLock lock(tally_.mutex);
      tally_.lastCensus = samples.back();
    }
    if (!BackToStart(samples.back(), *start)) {
      std::ostringstream text;
      text << "after reconnect " << stream - 1 << ": " << samples.back() << ", at the start "
           << *start;
      fail(text.str());
    }
  }

  // Ends the agent (signal 0: waits for it to end by itself) and checks how.
  void endAgent(int signal, int expected) {
    if (signal != 0) agent_->Signal(signal);
    const std::optional<int> status = agent_->Wait(kGuard);
    const std::string& output = agent_->Output();
    gateway_->ReadAvailable(0ms);
    const int reconnects = std::max(0, greetings() - 1);
    tally_.reconnects += reconnects;
    if (!status) {
      fail("the agent did not end; " + agentEnd());
      return;
    }
    if (*status >= 128 || output.find("assertion failed") != std::string::npos) ++tally_.aborts;
    if (const auto trace = CrashTrace(output)) {
      fail("status " + std::to_string(*status) + ", crash:\n" + *trace);
    } else if (*status != expected) {
      fail("the wrong status (expected " + std::to_string(expected) + "); " + agentEnd());
    } else if (expected == 0) {
      ++tally_.stops;
    } else {
      ++tally_.refusals;
    }
    if (output.find(kToken) != std::string::npos) fail("the token is in the agent's output");
  }

  void round() {
    ++round_;
    plan_ = plan();
    if (!startGateway()) return;
    const auto started = Clock::now();
    switch (plan_.kind) {
      case Kind::EarlyStop: {
        // Counted from the runner's first line: a signal that comes before the program has
        // taken the stop signals ends it the default way.
        if (!watch([&] { return agent_->Output().find(kRunning) != std::string::npos; },
                   started + kGuard)) {
          fail("the agent did not start");
          break;
        }
        const auto running = Clock::now();
        if (watch([&] { return Clock::now() >= running + plan_.stopAfter; }, running + kGuard)) {
          endAgent(SIGTERM, 0);
        }
        break;
      }
      case Kind::Refusal:
        if (!watch([] { return false; }, started + kGuard, true)) endAgent(0, 3);
        break;
      case Kind::Reconnects: {
        std::optional<Census> start;
        bool up = true;
        for (int stream = 1; up && stream <= plan_.streams; ++stream) {
          up = watch([&] { return greetings() >= stream; }, Clock::now() + kGuard);
          if (!up && !agent_->Wait(0ms)) {
            ++tally_.hangs;
            fail("no stream " + std::to_string(stream) + " within " +
                 std::to_string(kGuard.count()) + " s: the agent stopped reconnecting; " +
                 agentEnd());
          }
          if (up) checkCensus(stream, start);
        }
        if (!up) {
          // A stuck agent must still stop on the signal.
          if (!agent_->Wait(0ms)) endAgent(SIGTERM, 0);
          break;
        }
        const auto last = Clock::now();
        if (watch([&] { return Clock::now() >= last + plan_.stopAfter; }, last + kGuard)) {
          endAgent(SIGTERM, 0);
        }
        break;
      }
    }
    agent_.reset();
    gateway_->Signal(SIGTERM);
    const std::optional<int> gatewayStatus = gateway_->Wait(kGuard);
    if (gatewayStatus != 0) {
      fail("gateway-sim ended with " +
           (gatewayStatus ? std::to_string(*gatewayStatus) : std::string("nothing")) + ": " +
           gateway_->Output());
    }
    gateway_.reset();
  }

  const int index_;
  std::mt19937 random_;
  const std::filesystem::path dir_;
  Tally& tally_;
  std::string reader_;
  std::unique_ptr<ChildProcess> readerSim_;
  int round_ = 0;
  Plan plan_;
  std::unique_ptr<ChildProcess> gateway_;
  std::unique_ptr<ChildProcess> agent_;
};

std::uint32_t Seed() {
  if (const char* given = std::getenv("RFID_SOAK_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device()();
}

Goal SoakGoal() {
  Goal goal;
  if (const char* seconds = std::getenv("RFID_SOAK_SECONDS")) {
    goal.until = Clock::now() + std::chrono::seconds(std::strtoul(seconds, nullptr, 10));
  }
  return goal;
}

TEST(ChurnSoakTest, ReconnectsAndStopsNeverAbortOrLeak) {
  const std::uint32_t seed = Seed();
  const Goal goal = SoakGoal();
  std::cout << "churn soak seed " << seed << " (replay its choices with RFID_SOAK_SEED=" << seed
            << ")" << std::endl;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("rfid-agent-soak-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto began = Clock::now();

  Tally tally;
  {
    std::vector<std::unique_ptr<Slot>> slots;
    for (int index = 0; index < kSlots; ++index) {
      slots.push_back(std::make_unique<Slot>(index, seed + index, dir, tally));
    }
    std::vector<std::jthread> threads;
    for (const auto& slot : slots) {
      threads.emplace_back([&slot, &goal] { slot->Run(goal); });
    }
  }
  std::filesystem::remove_all(dir);

  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  // Every slot's thread has ended; the lock is for the analysis.
  const common::MutexLock lock(tally.mutex);
  std::cout << "churn soak: " << took.count() << " s, " << tally.reconnects << " reconnects, "
            << tally.stops << " stops with status 0, " << tally.refusals
            << " refusals with status 3, " << tally.aborts << " aborts, " << tally.hangs
            << " hangs; fds and threads compared at " << tally.censuses << " reconnects ("
            << tally.missed << " holds missed)";
  if (tally.firstStart && tally.lastCensus) {
    std::cout << " (the first agent's start value: " << *tally.firstStart
              << "; last comparison: " << *tally.lastCensus << ")";
  }
  std::cout << std::endl;

  for (const std::string& failure : tally.failures)
    ADD_FAILURE() << failure << "\n(seed " << seed << ")";
  EXPECT_EQ(tally.aborts, 0);
  if (!goal.until) {
    EXPECT_GE(tally.reconnects, kShortReconnects);
    EXPECT_GE(tally.stops, kShortStops);
  }
}

}  // namespace
}  // namespace rfid_agent::testing
