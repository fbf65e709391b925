/*
 * Spawns a program with posix_spawn and gathers what it prints into output_ through one pipe. No
 * thread reads in the background: the pipe is drained only inside the wait and read calls, which
 * all go through readSome, so a caller has to keep making them while the program writes. Wait
 * alone records status_, and Running, Signal and the destructor go by it, so a program that has
 * exited still counts as running until Wait has seen it.
 */
#include "e2e/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace rfid_agent::testing {
namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           Stdout stdoutTo) {
  // The test's own environment, less the agent's settings, plus what the test gives.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // A match at position 0 only: RFID_TOKEN=x is dropped, MY_RFID_X=1 stays.
    if (text.rfind("RFID_", 0) != 0 && text.rfind("GATEWAY_SIM_", 0) != 0) {
      environment.push_back(text);
    }
  }
  for (const auto& [key, value] : env)
    environment.push_back(key + "=" + value);

  // These arrays point into argv and environment, so neither may change until posix_spawn returns.
  std::vector<char*> args;
  for (std::string& arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::array<int, 2> pipe{};
  // Close-on-exec keeps the ends out of other programs spawned meanwhile, where a stray writing
  // end would hold back end of output. The dup2 copies lose the flag and survive.
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::array<int, 2> deadPipe{-1, -1};
  if (stdoutTo == Stdout::ClosedPipe) {
    if (::pipe2(deadPipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(deadPipe[0]);  // nobody will ever read what the program writes there
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdoutTo == Stdout::ClosedPipe ? deadPipe[1] : pipe[1],
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent's writing ends must go too, or the read would never report end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (deadPipe[1] >= 0) ::close(deadPipe[1]);
  out_ = pipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  // An exited but unreaped program keeps its pid, so the signal cannot reach another process.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::Signal(int signal) const {
  if (Running()) ::kill(pid_, signal);
}

bool ChildProcess::readSome(std::chrono::milliseconds timeout) {
  pollfd fd{out_, POLLIN, 0};
  // True means only that the output has not ended, not that anything was read.
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return true;
  std::array<char, 4096> buffer{};
  const ssize_t got = ::read(out_, buffer.data(), buffer.size());
  if (got <= 0) return got < 0 && errno == EINTR;
  output_.append(buffer.data(), static_cast<std::size_t>(got));
  return true;
}

bool ChildProcess::ReadAvailable(std::chrono::milliseconds timeout) {
  if (!readSome(timeout)) return false;
  pollfd fd{out_, POLLIN, 0};
  while (::poll(&fd, 1, 0) > 0) {
    if (!readSome(std::chrono::milliseconds(0))) return false;
  }
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    const int left = MillisLeft(deadline);
    if (left == 0 || !readSome(std::chrono::milliseconds(left))) {
      return output_.find(text) != std::string::npos;
    }
  }
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // Checked before the deadline, so a zero timeout still notices an exit.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    const int left = MillisLeft(deadline);
    if (left == 0) return std::nullopt;
    // Output keeps flowing while we wait, so a chatty program never blocks on a full pipe.
    if (!readSome(std::chrono::milliseconds(std::min(left, 20)))) {
      // End of output: the program is ending; waitpid tells when.
      ::usleep(1000);
    }
  }
  // Collects what was left in the pipe at exit. It stops once the pipe is empty, as a descendant
  // may still hold the writing end, or once output_ reaches 64 MiB.
  while (readSome(std::chrono::milliseconds(0)) && output_.size() < (64u << 20)) {
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
  }
  return status_;
}

}  // namespace rfid_agent::testing
