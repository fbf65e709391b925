/*
 * Supplies what the runner tests share: a log sink that keeps formatted lines, an agent that
 * records the calls it gets, a thread that runs a client, and ready-made settings. The sink and
 * the agent follow one pattern: a callback appends an entry under a mutex and then notifies, while
 * a test thread waits until enough entries begin with a given text. RunnerThread passes an agent
 * to a client's Run on its own thread and ends it by cancelling the context.
 */
#include "rpc_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rfid_agent::rpc::testing {

std::string MessageOf(const std::string& line) {
  // time stamp, tab, level, tab, message[, tab, fields]
  const auto first = line.find('\t');
  const auto second = line.find('\t', first + 1);
  if (second == std::string::npos) return {};
  // With tabs at 4, 9 and 15, the message is the five characters from position 10. Without a third
  // tab it runs to the end of the line, so the newline is removed below.
  const auto third = line.find('\t', second + 1);
  std::string message =
      line.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

std::string FieldsOf(const std::string& line) {
  const auto first = line.find('\t');
  const auto second = line.find('\t', first + 1);
  const auto third = line.find('\t', second + 1);
  if (third == std::string::npos) return {};
  std::string fields = line.substr(third + 1);
  if (!fields.empty() && fields.back() == '\n') fields.pop_back();
  return fields;
}

void LineSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  {
    // Formatting is already done, so the lock covers only the append.
    const common::MutexLock lock(linesMutex_);
    lines_.emplace_back(formatted.data(), formatted.size());
  }
  added_.notify_all();
}

std::vector<std::string> LineSink::Messages(const std::string& message) const {
  std::vector<std::string> found;
  for (const std::string& line : Lines()) {
    // rfind at position 0 looks only at the start, so this is a prefix test. The whole line is
    // returned, not just its message.
    if (MessageOf(line).rfind(message, 0) == 0) found.push_back(line);
  }
  return found;
}

bool LineSink::WaitFor(const std::string& message, std::size_t count,
                       std::chrono::milliseconds timeout) const {
  common::MutexLock lock(linesMutex_);
  return lock.WaitFor(added_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(linesMutex_) {
    // Counts from the first line kept, so a line that arrived before the call is not missed.
    std::size_t seen = 0;
    for (const std::string& line : lines_) {
      if (MessageOf(line).rfind(message, 0) == 0) ++seen;
    }
    return seen >= count;
  });
}

std::string LineSink::LastMessage() const {
  const std::vector<std::string> lines = Lines();
  return lines.empty() ? std::string() : MessageOf(lines.back());
}

// Returns with the lock released, so a hook that runs next may itself use Calls or service.
void RecordingAgent::add(std::string call) {
  {
    const common::MutexLock lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

std::vector<std::string> RecordingAgent::Calls() const {
  const common::MutexLock lock(mutex_);
  return calls_;
}

std::size_t RecordingAgent::CountCalls(const std::string& prefix) const {
  std::size_t count = 0;
  for (const std::string& call : Calls())
    count += call.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

bool RecordingAgent::WaitForCall(const std::string& prefix, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  common::MutexLock lock(mutex_);
  return lock.WaitFor(changed_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    // Matches by prefix and includes earlier calls: "Thing:1" also counts "Thing:12".
    std::size_t seen = 0;
    for (const std::string& call : calls_)
      seen += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return seen >= count;
  });
}

std::shared_ptr<outbound::Service> RecordingAgent::service() const {
  const common::MutexLock lock(mutex_);
  return service_;
}

common::Error RecordingAgent::Close() {
  add("Close");
  return onClose ? onClose() : common::Error();
}

common::Error RecordingAgent::HandleAction(const gateway::Action& action) {
  // The hook runs before the call is recorded, so a wait for this action ends only after onAction
  // has returned. The other handlers with a hook record first, and a wait on them can end while
  // the hook still runs.
  common::Error err = onAction ? onAction(action) : common::Error();
  add("Action:" + std::to_string(action.id().thingid()) + ":" + action.request().action_id());
  return err;
}

common::Error RecordingAgent::HandleComState(const gateway::ComState& state) {
  add("ComState:" + gateway::ComState::ComStatus_Name(state.status()));
  return onComState ? onComState(state) : common::Error();
}

common::Error RecordingAgent::HandleConfiguration(const gateway::Config& config) {
  add("Config:" + std::to_string(config.id().thingid()));
  return {};
}

common::Error RecordingAgent::HandleDelete(const gateway::Delete& deletion) {
  add("Delete:" + std::to_string(deletion.id().thingid()));
  return {};
}

common::Error RecordingAgent::HandleProperty(const gateway::Property& property) {
  add("Property:" + property.id().name());
  return {};
}

common::Error RecordingAgent::HandleThing(const gateway::Thing& thing) {
  add("Thing:" + std::to_string(thing.id().thingid()));
  return onThing ? onThing(thing) : common::Error();
}

common::Error RecordingAgent::HandleWrite(const gateway::Write& write) {
  add("Write:" + write.id().name());
  return onWrite ? onWrite(write) : common::Error();
}

common::Error RecordingAgent::Initialize(const common::ContextPtr&,
                                         std::shared_ptr<outbound::Service> service) {
  {
    const common::MutexLock lock(mutex_);
    // Stored before the call is recorded, so a test that has waited for "Initialize" gets this
    // service from service().
    service_ = std::move(service);
  }
  add("Initialize");
  return onInitialize ? onInitialize() : common::Error();
}

RunnerThread::RunnerThread(const common::Config& config, RunnerOptions options,
                           std::shared_ptr<BaseAgent> agent) {
  std::tie(context_, cancel_) = common::WithCancel(common::Context::Background());
  finished_ = done_.get_future();
  // The thread keeps its own config and options, since it may outlive the constructor's arguments.
  thread_ = std::jthread([this, config, options = std::move(options), agent] {
    ended_ = NewClient(config, options)->Run(agent, context_);
    // Set after ended_, so the result is complete once Wait has returned true.
    done_.set_value();
  });
}

RunnerThread::~RunnerThread() {
  // Cancelling comes first: assigning an empty jthread joins the old one, which would block for as
  // long as Run goes on.
  cancel_();
  thread_ = std::jthread();
}

bool RunnerThread::Wait(std::chrono::milliseconds timeout) {
  // wait_for does not use up the future, so Wait can be called again after either outcome.
  return finished_.wait_for(timeout) == std::future_status::ready;
}

common::Config TestConfig(int port) {
  common::Config config;
  config.Id = "agent-1";
  config.Type = "rfid";
  config.Token = "secret-token";
  config.Gateway = "127.0.0.1:" + std::to_string(port);
  config.Debug = true;
  return config;
}

RunnerOptions TestOptions(std::shared_ptr<LineSink> sink) {
  RunnerOptions options;
  options.dialTimeout = 2s;
  options.dialPause = 10ms;
  options.initialInterval = 10ms;
  options.maxInterval = 100ms;
  options.logSink = std::move(sink);
  options.catchSignals = false;
  return options;
}

int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind choose a free port, which getsockname reads back. The socket never listens
  // and is then closed, so a connection there is refused unless another process takes the port in
  // the meantime.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace rfid_agent::rpc::testing
