/*
 * Starts a program in a child process with a controlled environment and collects its two output
 * streams until both are closed. The argument and environment arrays are built before the fork, so
 * the child only redirects its output, changes directory and executes. The parent then loops over
 * poll, which both gathers output and gives it a regular chance to send SIGTERM or SIGKILL when a
 * time limit has passed. Last, it reaps the child and turns the wait status into one number.
 */
#include "agentconfig/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace rfid_agent::agentconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHangGuard = std::chrono::seconds(20);
constexpr auto kGracePeriod = std::chrono::milliseconds(500);

}  // namespace

ProgramRun RunProgram(const std::string& path, const ProgramOptions& options) {
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "RFID_", 5) != 0) env_strings.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.env)
    env_strings.push_back(name + "=" + value);
  // The pointers refer into env_strings, so they are taken only once that vector has stopped
  // growing.
  std::vector<char*> envp;
  for (auto& entry : env_strings)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings = {path};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_strings)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec drops the child's original pipe ends at execve; the dup2 copies stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
      // _exit skips the exit handlers and stream buffers copied from the parent.
      _exit(127);
    }
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, read would not report the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProgramRun run;
  const auto started = Clock::now();
  std::optional<Clock::time_point> stop_at;
  bool stopped = false;
  bool killed = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto now = Clock::now();
    if (!killed && now - started > kHangGuard) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (stop_at && !stopped && now >= *stop_at) {
      kill(pid, SIGTERM);
      stopped = true;
    }
    // The 50 ms limit lets the time checks run even when the program is silent.
    if (poll(fds, 2, 50) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(count));
    }
    // Searches the whole output so far, since the text may be split over two reads.
    if (!options.stop_after.empty() && !stop_at &&
        run.out.find(options.stop_after) != std::string::npos) {
      stop_at = Clock::now() + kGracePeriod;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) {
    run.status = -1;
  } else if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // For example, SIGTERM is 15 and gives 143.
    run.status = 128 + WTERMSIG(status);
  }
  return run;
}

}  // namespace rfid_agent::agentconfig::testing
