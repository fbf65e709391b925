#include "e2e/agent_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "e2e/clock.h"

extern char** environ;

namespace rfid_agent::bench {
namespace {

// A token made up for this run; it only has to be non-empty and printable.
std::string MadeUpToken() {
  std::random_device random;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i)
    token.push_back(kDigits[random() % 16]);
  return token;
}

// Runs spawn with this thread bound to the CPUs, so that the child it makes starts bound to them
// before it runs a single instruction of the agent (posix_spawn has no affinity attribute, and
// a child inherits its parent thread's); this thread's own affinity is restored afterwards.
// false with errno set when the CPUs cannot be taken.
template <class Spawn>
bool SpawnOn(const std::vector<int>& cpus, Spawn spawn) {
  if (cpus.empty()) {
    spawn();
    return true;
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
  cpu_set_t agent;
  CPU_ZERO(&agent);
  for (const int cpu : cpus)
    CPU_SET(cpu, &agent);
  if (::sched_setaffinity(0, sizeof agent, &agent) != 0) return false;
  spawn();
  (void)::sched_setaffinity(0, sizeof mine, &mine);
  return true;
}

}  // namespace

std::unique_ptr<AgentProcess> AgentProcess::Start(const std::string& binary, const std::string& id,
                                                  int gateway_port, const std::string& log_path,
                                                  const std::vector<int>& cpus,
                                                  std::string& error) {
  // Our environment without the agent's own settings (they would override the flags'
  // neighbours), plus the token.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.rfind("RFID_", 0) != 0) environment.push_back(text);
  }
  environment.push_back("RFID_TOKEN=" + MadeUpToken());

  std::vector<std::string> argv = {binary, "--id", id, "--gateway",
                                   "127.0.0.1:" + std::to_string(gateway_port)};
  // The agent's debug lines time every stop and scan in its log; they cost it some CPU.
  if (const char* debug = std::getenv("RFID_BENCH_AGENT_DEBUG"); debug && *debug == '1') {
    argv.emplace_back("--debug");
  }
  std::vector<char*> args;
  for (std::string& arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    error = "cannot write " + log_path + ": " + std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  pid_t pid = -1;
  int rc = 0;
  const bool bound = SpawnOn(cpus, [&] {
    rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  });
  if (!bound) rc = errno;
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  if (rc != 0) {
    error = "cannot start " + binary + ": " + std::strerror(rc);
    return nullptr;
  }
  // Not make_unique: the constructor is private.
  return std::unique_ptr<AgentProcess>(new AgentProcess(pid));
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
}

bool AgentProcess::reap(int options) {
  int status = 0;
  if (::waitpid(pid_, &status, options) != pid_) return false;
  if (WIFEXITED(status)) {
    ended_ = "exit " + std::to_string(WEXITSTATUS(status));
    clean_ = WEXITSTATUS(status) == 0;
  } else {
    ended_ = "signal " + std::to_string(WTERMSIG(status));
  }
  return true;
}

bool AgentProcess::Running() {
  if (pid_ <= 0 || ended_) return false;
  return !reap(WNOHANG);
}

std::string AgentProcess::Terminate(std::chrono::milliseconds timeout) {
  if (!Running()) return ended_.value_or("not started");
  ::kill(pid_, SIGTERM);
  const TimePoint deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!Running()) return *ended_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  reap(0);
  ended_ = "killed: still running " + std::to_string(timeout.count()) + " ms after SIGTERM";
  clean_ = false;
  return *ended_;
}

}  // namespace rfid_agent::bench
