/*
 * Runs one simulated reader: it builds the tag field from the options, listens on a TCP address
 * and wraps each accepted socket in a Connection. The loop's thread works on connections_ and the
 * listener's watch, and other threads reach them through tasks given to the loop. Settings cross
 * between threads as atomics; requests, answers and the count of open links sit behind mutex_,
 * with changed_ waking those who wait on them. Stop takes everything off the loop before it frees
 * what the loop refers to.
 */
#include "reader_sim/reader_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "reader_sim/connection.h"
#include "rfid/connector.h"
#include "rfid/errors.h"

namespace rfid_agent::reader_sim {
namespace {

using Clock = std::chrono::steady_clock;

// Read in both directions, by FaultName and FaultFromName. A new Fault needs a row here and a
// larger array size; without a row its name reads as "none".
constexpr std::array<std::pair<std::string_view, Fault>, 11> kFaultNames{{
    {"none", Fault::None},
    {"busy", Fault::Busy},
    {"failure", Fault::Failure},
    {"silent", Fault::Silent},
    {"hung", Fault::Hung},
    {"late", Fault::Late},
    {"drop", Fault::Drop},
    {"reset", Fault::Reset},
    {"garbage", Fault::Garbage},
    {"other-command", Fault::OtherCommand},
    {"flood", Fault::Flood},
}};

// The range in tenths of dBm; false when it is no range a tag frame carries.
bool TenthsRange(const RssiRange& range, int& low, int& high) {
  std::int16_t min = 0;
  std::int16_t max = 0;
  if (!DbmToTenths(range.min, min) || !DbmToTenths(range.max, max) || min > max) return false;
  low = min;
  high = max;
  return true;
}

// The order of draws decides the result: for each generated tag first the EPC bytes, then the
// strength, from one generator. Another order, or a skipped draw, gives other tags for the same
// seed.
std::vector<SimTag> MakeTags(const Options& options) {
  std::vector<SimTag> tags;
  for (const std::string& epc : options.epcs) {
    SimTag tag;
    if (ParseTag(epc, tag)) tags.push_back(tag);
  }
  std::mt19937 random(options.seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> strength(-800, -300);
  for (int i = 0; i < options.tag_count; ++i) {
    SimTag tag;
    for (std::uint8_t& value : tag.epc)
      value = static_cast<std::uint8_t>(byte(random));
    tag.rssi = static_cast<std::int16_t>(strength(random));
    // Applied after the draws, so the flag leaves the other EPC bytes as the seed made them. Tag 0
    // gets 0xE0 in bytes 0 and 5, tag 8 in bytes 8 and 1 (13 % 12); the places move on with each
    // tag.
    if (options.e0_tags) {
      tag.epc[static_cast<std::size_t>(i) % kEpcSize] = 0xE0;
      tag.epc[static_cast<std::size_t>(i + 5) % kEpcSize] = 0xE0;
      tag.pc = 0x30E0;
      tag.rssi = static_cast<std::int16_t>(0xFEE0 - 0x10000);  // bytes FE E0: -28.8 dBm
    }
    tags.push_back(tag);
  }
  int low = 0;
  int high = 0;
  // A range that TenthsRange refuses is passed over here, as the constructor returns no error;
  // Start checks it again and fails. A good one replaces the strength of listed and generated tags
  // alike.
  if (options.rssi && TenthsRange(*options.rssi, low, high)) {
    // Drawn apart from the EPCs, so that a range changes no tag's EPC.
    std::seed_seq seeds{options.seed, 0x52535349U};
    std::mt19937 rssi_random(seeds);
    std::uniform_int_distribution<int> chosen(low, high);
    for (SimTag& tag : tags)
      tag.rssi = static_cast<std::int16_t>(chosen(rssi_random));
  }
  return tags;
}

std::unique_ptr<ReaderState> MakeState(const Options& options,
                                       const std::shared_ptr<const FieldTimeline>& field) {
  if (field) return std::make_unique<ReaderState>(field);
  return std::make_unique<ReaderState>(MakeTags(options));
}

}  // namespace

std::string_view FaultName(Fault fault) {
  for (const auto& [name, value] : kFaultNames) {
    if (value == fault) return name;
  }
  return "none";
}

std::optional<Fault> FaultFromName(std::string_view name) {
  for (const auto& [text, value] : kFaultNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

common::Result<RssiRange> ParseRssiRange(std::string_view text) {
  // The whole part must be a number: from_chars stops at the first character it cannot use, so
  // "-70dBm" is refused, as is the empty part after the colon in "-70:".
  const auto number = [](std::string_view part, double& value) {
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    return !part.empty() && ec == std::errc() && end == part.data() + part.size();
  };
  const std::size_t colon = text.find(':');
  RssiRange range;
  // Without a colon the text is read twice, so "-55" sets both ends. Only the first colon splits:
  // "-70:-60:-50" leaves "-60:-50" as the second part, which number refuses.
  const bool parsed =
      colon == std::string_view::npos
          ? number(text, range.min) && number(text, range.max)
          : number(text.substr(0, colon), range.min) && number(text.substr(colon + 1), range.max);
  int low = 0;
  int high = 0;
  if (!parsed || !TenthsRange(range, low, high)) {
    return common::Error::New("bad RSSI range \"" + std::string(text) +
                              "\": MIN:MAX in dBm, MIN not above MAX, each from -3276.8 to 3276.7");
  }
  return range;
}

// Passes the loop's call on to acceptAll. The loop is given a reference to it, so it must be
// unwatched before it is destroyed.
class ReaderSim::Acceptor final : public SimLoop::Handler {
 public:
  explicit Acceptor(ReaderSim& sim) : sim_(sim) {}
  void OnReadable() override { sim_.acceptAll(); }
  void OnWritable() override {}

  // Set while the listener is watched. Whoever unwatches also resets it, so that Stop after
  // IgnoreConnectionAttempts does not unwatch a second time.
  std::optional<std::uint64_t> watch;

 private:
  ReaderSim& sim_;
};

// field_ and state_ are built from options_, not from the moved-from parameter, which relies on
// options_ being declared first. The atomics start as copies and change on their own afterwards.
ReaderSim::ReaderSim(Options options, std::shared_ptr<SimLoop> loop)
    : options_(std::move(options)),
      field_(options_.field ? std::make_shared<const FieldTimeline>(*options_.field) : nullptr),
      state_(MakeState(options_, field_)),
      fault_(options_.fault),
      rate_(options_.rate),
      drop_after_tags_(options_.drop_after_tags),
      ignored_stops_(options_.ignored_stops),
      loop_(std::move(loop)) {}

ReaderSim::~ReaderSim() {
  Stop();
}

common::Error ReaderSim::Start() {
  int low = 0;
  int high = 0;
  if (options_.rssi && !TenthsRange(*options_.rssi, low, high)) {
    return common::Error::New("invalid RSSI range: MIN above MAX, or beyond -3276.8 .. 3276.7 dBm");
  }
  const std::optional<rfid::IPv4> ip = rfid::ParseIPv4(options_.address);
  if (!ip) return common::Error::New("invalid listen address " + options_.address);
  // Kept in a local until it listens, so that a failure on the way closes the socket and leaves
  // listener_ unset.
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return rfid::SystemError(errno);
  const int on = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  std::memcpy(&address.sin_addr, ip->data(), ip->size());
  const std::string where = options_.address + ":" + std::to_string(options_.port);
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return common::Error::New("listen tcp " + where + ": " + rfid::SystemError(errno).Message());
  }
  // Room for a fleet's links arriving at once.
  if (::listen(listener.Get(), 128) != 0) {
    return common::Error::New("listen tcp " + where + ": " + rfid::SystemError(errno).Message());
  }
  socklen_t size = sizeof address;
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (!loop_) {
    loop_ = std::make_shared<SimLoop>();
    own_loop_ = true;
  }
  listener_ = std::move(listener);
  acceptor_ = std::make_unique<Acceptor>(*this);
  // Time zero is set before the listener is watched, so no link is accepted before the field has
  // started.
  started_ = Clock::now();
  state_->StartField(started_);
  common::Error watched;
  loop_->RunAndWait([this, &watched] {
    serving_ = std::make_shared<bool>(true);
    common::Result<std::uint64_t> watch = loop_->Watch(listener_.Get(), *acceptor_);
    if (watch.ok()) {
      acceptor_->watch = *watch;
    } else {
      watched = watch.error();
    }
  });
  if (watched) {
    Stop();
    return watched;
  }
  return {};
}

void ReaderSim::Stop() {
  if (loop_) {
    std::list<std::unique_ptr<Connection>> connections;
    // One task does all of this, so no accept can come between the steps, and afterwards the
    // acceptor can be freed below.
    loop_->RunAndWait([this, &connections] {
      if (serving_) *serving_ = false;
      if (acceptor_ && acceptor_->watch) loop_->Unwatch(*acceptor_->watch);
      if (acceptor_) acceptor_->watch.reset();
      // Each link closes as it goes, while the loop's thread still runs nothing else of ours.
      connections.swap(connections_);
      connections.clear();
    });
  }
  // A shared loop goes on for its other readers. A loop of our own is dropped, so that a later
  // Start makes a new one.
  if (own_loop_) {
    loop_->Stop();
    loop_.reset();
    own_loop_ = false;
  }
  acceptor_.reset();
  backlogFiller_.Reset();
  listener_.Reset();
}

// As in the setters below, the value is stored before the kick, so the posted task already finds
// the new one. The setter does not wait for that task.
void ReaderSim::SetFault(Fault fault) {
  fault_.store(fault);
  kickConnections();
}

void ReaderSim::SetRate(double rate) {
  rate_.store(rate);
  kickConnections();
}

void ReaderSim::SetDropAfterTags(int count) {
  drop_after_tags_.store(count);
  kickConnections();
}

void ReaderSim::SetIgnoredStops(int count) {
  ignored_stops_.store(count);
  kickConnections();
}

void ReaderSim::kickConnections() {
  if (!loop_) return;
  loop_->Post([this] {
    if (!serving_ || !*serving_) return;
    for (const auto& connection : connections_)
      connection->Kick();
  });
}

common::Error ReaderSim::IgnoreConnectionAttempts() {
  if (!listener_ || !loop_) return common::Error::New("reader-sim is not listening");
  // The watch has to go first: otherwise acceptAll could take the filler link out of the backlog
  // and free its place again.
  loop_->RunAndWait([this] {
    if (acceptor_ && acceptor_->watch) loop_->Unwatch(*acceptor_->watch);
    if (acceptor_) acceptor_->watch.reset();
  });
  // Linux drops a connection attempt unanswered while the listener's backlog is full: with
  // a backlog of 0, one link that is never accepted fills it.
  if (::listen(listener_.Get(), 0) != 0) return rfid::SystemError(errno);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size);
  common::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!filler) return rfid::SystemError(errno);
  // A non-blocking connect may still be under way here; the poll below gives it up to a second to
  // settle before this returns.
  if (::connect(filler.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return rfid::SystemError(errno);
  }
  // Loopback answers at once. Should a link not yet accepted have filled the backlog first,
  // this attempt stays unanswered itself, which is as good.
  pollfd connected{filler.Get(), POLLOUT, 0};
  (void)::poll(&connected, 1, 1000);
  backlogFiller_ = std::move(filler);
  return {};
}

void ReaderSim::acceptAll() {
  // Links that closed since are removed here, outside their own callbacks.
  connections_.remove_if([](const auto& connection) { return connection->Closed(); });
  for (;;) {
    common::UniqueFd socket(
        ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) {
      // These two concern a single attempt, so the next one is tried. Any other error ends the
      // round, normally EAGAIN once the queue is empty.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int on = 1;
    ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      // Counted before Open, so that a link that closes straight away cannot bring the count below
      // zero in connectionEnded.
      const common::MutexLock lock(mutex_);
      ++open_connections_;
    }
    changed_.notify_all();
    connections_.push_back(std::make_unique<Connection>(*this, std::move(socket)));
    (void)connections_.back()->Open();
  }
}

void ReaderSim::DropConnections() {
  if (!loop_) return;
  loop_->RunAndWait([this] {
    // Removed at the next accept: this may run inside a link's own callback (an observer).
    for (const auto& connection : connections_)
      connection->Drop();
  });
}

void ReaderSim::record(Command command) {
  {
    const common::MutexLock lock(mutex_);
    requests_.push_back(command);
  }
  // Waiters for requests, answers and closed links share changed_, so waking just one could pick a
  // thread whose condition is still false and leave the right one asleep.
  changed_.notify_all();
}

void ReaderSim::answered(std::size_t count) {
  {
    const common::MutexLock lock(mutex_);
    answers_ += count;
  }
  changed_.notify_all();
}

// answers_ counts from construction, and ClearRequests does not reset it: after 3 answers, waiting
// for 2 more takes a count of 5.
bool ReaderSim::WaitForAnswers(std::size_t count, std::chrono::milliseconds timeout) {
  common::MutexLock lock(mutex_);
  return lock.WaitFor(changed_, timeout,
                      [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return answers_ >= count; });
}

void ReaderSim::connectionEnded() {
  {
    const common::MutexLock lock(mutex_);
    --open_connections_;
  }
  changed_.notify_all();
}

std::vector<Command> ReaderSim::Requests() const {
  const common::MutexLock lock(mutex_);
  return requests_;
}

void ReaderSim::ClearRequests() {
  const common::MutexLock lock(mutex_);
  requests_.clear();
}

// Counts requests_ afresh at each wake-up, so after ClearRequests only newer requests count.
bool ReaderSim::WaitForRequests(Command command, std::size_t count,
                                std::chrono::milliseconds timeout) {
  common::MutexLock lock(mutex_);
  return lock.WaitFor(changed_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), command)) >=
           count;
  });
}

// True at once when no link has come yet, so a caller waiting for one to close must first know
// that it was open.
bool ReaderSim::WaitForNoConnections(std::chrono::milliseconds timeout) {
  common::MutexLock lock(mutex_);
  return lock.WaitFor(changed_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return open_connections_ == 0;
  });
}

int ReaderSim::Connections() const {
  const common::MutexLock lock(mutex_);
  return open_connections_;
}

}  // namespace rfid_agent::reader_sim
