#include "reader_sim/reader_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>

#include "rfid/connector.h"
#include "rfid/errors.h"
#include "rfid/protocol/framing.h"

namespace rfid_agent::reader_sim {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes that are no packet: they hold end bytes, a header-like stretch with a length too short
// for a packet, and last a header claiming a packet far longer than what follows it, so a
// reader that delimits by the end byte, trusts the first header-like bytes, or waits for the
// claimed length, goes wrong.
constexpr std::array<std::uint8_t, 11> kGarbage{0x5A, 0xE0, 0x00, 0x00, 0xA0, 0x02,
                                                0xE0, 0x13, 0x37, 0xA0, 0xFF};
// Unsent bytes kept ready while streaming as fast as the link takes.
constexpr std::size_t kFullSpeedBacklog = 16 * 1024;
constexpr std::size_t kRatedBacklog = 64 * 1024;

constexpr std::array<std::pair<std::string_view, Fault>, 10> kFaultNames{{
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
}};

void Signal(const rfid::UniqueFd& fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd.Get(), &one, sizeof one);
}

void Drain(const rfid::UniqueFd& fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd.Get(), &count, sizeof count);
}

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
    if (options.e0_tags) {
      tag.epc[static_cast<std::size_t>(i) % kEpcSize] = 0xE0;
      tag.epc[static_cast<std::size_t>(i + 5) % kEpcSize] = 0xE0;
      tag.pc = 0x30E0;
      tag.rssi = static_cast<std::int16_t>(0xFEE0 - 0x10000);  // bytes FE E0: -28.8 dBm
    }
    tags.push_back(tag);
  }
  return tags;
}

bool BasicCommand(Command command) {
  return rfid::protocol::IsBasic(command);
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

// One accepted link: reads requests, answers them, streams tags; all on its own thread.
class ReaderSim::Connection {
 public:
  Connection(ReaderSim& sim, rfid::UniqueFd socket)
      : sim_(sim),
        socket_(std::move(socket)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        thread_([this](const std::stop_token& stop) { run(stop); }) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    thread_.request_stop();
    Signal(wake_);
    // thread_ is the last member, so it is joined before anything it uses goes.
  }

  void Drop() {
    drop_.store(true);
    Signal(wake_);
  }
  bool Finished() const { return finished_.load(); }

 private:
  struct LateAnswer {
    Clock::time_point due;
    Bytes bytes;
  };

  void run(const std::stop_token& stop) {
    serve(stop);
    socket_.Reset();
    finished_.store(true);
    sim_.connectionEnded();
  }

  void serve(const std::stop_token& stop) {
    Bytes in;
    std::array<std::uint8_t, 4096> chunk{};
    while (!stop.stop_requested() && !drop_.load()) {
      const Clock::time_point now = Clock::now();
      // A hung reader sends nothing at all, not even the tags of a search under way.
      if (streaming_ && sim_.fault_.load() != Fault::Hung && !produceTags(now)) return;
      while (!late_.empty() && late_.front().due <= now) {
        append(late_.front().bytes);
        late_.pop_front();
        ++released_;
      }
      if (!flush()) return;
      if (released_ > 0) sim_.answered(std::exchange(released_, 0));
      if (close_after_flush_ && pending() == 0) return;

      std::array<pollfd, 2> fds{{{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}}};
      // Streaming as fast as the link takes, there is always more to send once it has room.
      if (pending() > 0 || (streaming_ && sim_.rate_.load() <= 0)) fds[0].events |= POLLOUT;
      timespec storage{};
      const int rc = ::ppoll(fds.data(), fds.size(), timeout(storage), nullptr);
      if (rc < 0 && errno != EINTR) return;
      if (rc <= 0) continue;
      if ((fds[1].revents & POLLIN) != 0) Drain(wake_);
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(socket_.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got == 0) return;
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
          return;
        }
        in.insert(in.end(), chunk.begin(), chunk.begin() + got);
        if (!handleRequests(in)) return;
      }
    }
  }

  // Answers every complete request in the bytes and drops them; false when the link must go.
  bool handleRequests(Bytes& in) {
    for (;;) {
      const rfid::protocol::FrameSearch found = rfid::protocol::FindFrame(in, false);
      const std::size_t used = found.skip + found.length;
      if (found.length == 0) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(found.skip));
        return true;
      }
      const ByteView frame(in.data() + found.skip, found.length);
      // A request needs its command and state bytes before the end byte; one without them
      // is dropped unanswered rather than read beyond its end.
      constexpr std::size_t kMinRequestSize = 7;
      bool keep = true;
      if (frame.size() >= kMinRequestSize) {
        const auto command = static_cast<Command>(frame[4]);
        const ByteView body = frame.subspan(6, frame.size() - kMinRequestSize);
        keep = handle(command, body);
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
      if (!keep) return false;
    }
  }

  bool handle(Command command, ByteView body) {
    sim_.record(command);
    const Fault fault = sim_.fault_.load();
    if (command == Command::SearchStop && fault != Fault::Silent && fault != Fault::Hung) {
      streaming_ = false;
    }
    switch (fault) {
      case Fault::Silent:
      case Fault::Hung:
        return true;
      case Fault::Drop:
        return false;
      case Fault::Reset: {
        const linger reset{1, 0};
        ::setsockopt(socket_.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return false;
      }
      case Fault::Busy:
      case Fault::Failure: {
        const rfid::protocol::State state =
            fault == Fault::Busy ? State::StateBusy : State::StateError;
        const Bytes code = fault == Fault::Busy ? Bytes{0x00} : Bytes{0x04};
        answer(EncodeFrame(command, state, BasicCommand(command) ? code : Bytes{}));
        return true;
      }
      case Fault::OtherCommand:
        answer(EncodeFrame(Command::SetFrequency, State::StateOk, Bytes{0x00}));
        return true;
      default:
        break;
    }
    if (command == Command::SearchContinuous) {
      startStream();
      return true;
    }
    const ReaderState::Answer reply = sim_.state_->Handle(command, body);
    answer(EncodeFrame(command, reply.state, reply.body));
    return true;
  }

  void answer(Bytes bytes) {
    if (sim_.fault_.load() == Fault::Garbage) append(kGarbage);
    if (sim_.fault_.load() == Fault::Late) {
      late_.push_back({Clock::now() + sim_.options_.late_delay, std::move(bytes)});
      return;
    }
    append(bytes);
    ++released_;
  }

  void startStream() {
    ++searches_;
    tags_ = sim_.state_->Tags();
    streaming_ = !tags_.empty();
    stream_start_ = Clock::now();
    stream_sent_ = 0;
    next_tag_ = 0;
    block_.clear();
  }

  // Queues the tag frames that are due and tells the observer; false when the link must go.
  bool produceTags(Clock::time_point now) {
    const std::uint64_t before = stream_sent_;
    const bool result = queueTags(now);
    if (stream_sent_ != before && sim_.options_.on_tags_queued) {
      sim_.options_.on_tags_queued(searches_, stream_sent_, now);
    }
    return result;
  }

  // Queues the tag frames that are due; false when the link must go.
  bool queueTags(Clock::time_point now) {
    const double rate = sim_.rate_.load();
    const int drop_after = sim_.drop_after_tags_.load();
    const bool garbage = sim_.fault_.load() == Fault::Garbage;
    std::uint64_t due = UINT64_MAX;
    if (rate > 0) {
      const std::chrono::duration<double> elapsed = now - stream_start_;
      due = static_cast<std::uint64_t>(elapsed.count() * rate);
    }
    if (drop_after > 0) due = std::min<std::uint64_t>(due, static_cast<std::uint64_t>(drop_after));
    if (rate <= 0 && drop_after <= 0) {
      // As fast as the link takes: whole blocks of the field, made once per search.
      if (block_.empty()) buildBlock(garbage);
      while (pending() < kFullSpeedBacklog) {
        append(block_);
        stream_sent_ += block_tags_;
        sim_.tags_sent_.fetch_add(block_tags_);
      }
      return true;
    }
    while (stream_sent_ < due && pending() < kRatedBacklog) {
      if (garbage) append(kGarbage);
      append(EncodeFrame(Command::SearchContinuous, State::StateOk,
                         TagBody(tags_[next_tag_++ % tags_.size()])));
      ++stream_sent_;
      sim_.tags_sent_.fetch_add(1);
    }
    if (drop_after > 0 && stream_sent_ >= static_cast<std::uint64_t>(drop_after)) {
      streaming_ = false;
      close_after_flush_ = true;
    }
    return true;
  }

  void buildBlock(bool garbage) {
    block_tags_ = 0;
    while (block_.size() < 4096) {
      for (const SimTag& tag : tags_) {
        if (garbage) block_.insert(block_.end(), kGarbage.begin(), kGarbage.end());
        const Bytes frame = EncodeFrame(Command::SearchContinuous, State::StateOk, TagBody(tag));
        block_.insert(block_.end(), frame.begin(), frame.end());
        ++block_tags_;
      }
    }
  }

  // Sends what the link takes now; false when the link failed.
  bool flush() {
    while (pending() > 0) {
      const ssize_t sent =
          ::send(socket_.Get(), out_.data() + out_start_, pending(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        out_start_ += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
    if (out_start_ == out_.size()) {
      out_.clear();
      out_start_ = 0;
    } else if (out_start_ > out_.size() / 2) {
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_start_));
      out_start_ = 0;
    }
    return true;
  }

  // How long to wait for the link: until the next tag or late answer is due.
  const timespec* timeout(timespec& storage) const {
    std::optional<Clock::time_point> wake;
    const double rate = sim_.rate_.load();
    if (streaming_ && rate > 0 && pending() < kRatedBacklog) {
      wake = stream_start_ +
             std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double>(static_cast<double>(stream_sent_ + 1) / rate));
    }
    if (!late_.empty()) wake = wake ? std::min(*wake, late_.front().due) : late_.front().due;
    if (!wake) return nullptr;
    const auto left = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - Clock::now()).count());
    storage.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    storage.tv_nsec = static_cast<long>(left % 1'000'000'000);
    return &storage;
  }

  template <class Range>
  void append(const Range& bytes) {
    out_.insert(out_.end(), std::begin(bytes), std::end(bytes));
  }
  std::size_t pending() const { return out_.size() - out_start_; }

  ReaderSim& sim_;
  rfid::UniqueFd socket_;
  rfid::UniqueFd wake_;
  std::atomic<bool> drop_{false};
  std::atomic<bool> finished_{false};

  Bytes out_;
  std::size_t out_start_ = 0;
  std::deque<LateAnswer> late_;
  // Answers queued since the last flush; counted once they were handed to the link.
  std::size_t released_ = 0;
  bool streaming_ = false;
  bool close_after_flush_ = false;
  // SearchContinuous requests that started a stream on this link.
  std::uint64_t searches_ = 0;
  std::vector<SimTag> tags_;
  Clock::time_point stream_start_;
  std::uint64_t stream_sent_ = 0;
  std::size_t next_tag_ = 0;
  Bytes block_;
  std::uint64_t block_tags_ = 0;

  std::jthread thread_;
};

ReaderSim::ReaderSim(Options options)
    : options_(std::move(options)),
      state_(std::make_unique<ReaderState>(MakeTags(options_))),
      fault_(options_.fault),
      rate_(options_.rate),
      drop_after_tags_(options_.drop_after_tags) {}

ReaderSim::~ReaderSim() {
  Stop();
}

common::Error ReaderSim::Start() {
  const std::optional<rfid::IPv4> ip = rfid::ParseIPv4(options_.address);
  if (!ip) return common::Error::New("invalid listen address " + options_.address);
  rfid::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  wake_ = rfid::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!listener || !wake_) return rfid::SystemError(errno);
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
  if (::listen(listener.Get(), 16) != 0) {
    return common::Error::New("listen tcp " + where + ": " + rfid::SystemError(errno).Message());
  }
  socklen_t size = sizeof address;
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  listener_ = std::move(listener);
  acceptor_ = std::jthread([this](const std::stop_token& stop) { acceptLoop(stop); });
  return {};
}

void ReaderSim::Stop() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    Signal(wake_);
    acceptor_.join();
  }
  std::list<std::unique_ptr<Connection>> connections;
  {
    const std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  connections.clear();
  listener_.Reset();
}

void ReaderSim::acceptLoop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> fds{{{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}}};
    if (::ppoll(fds.data(), fds.size(), nullptr, nullptr) < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    rfid::UniqueFd socket(
        ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) continue;
    const int on = 1;
    ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::list<std::unique_ptr<Connection>> finished;
    {
      const std::lock_guard lock(mutex_);
      ++open_connections_;
      // Connections that ended are joined here, outside the lock.
      for (auto it = connections_.begin(); it != connections_.end();) {
        auto next = std::next(it);
        if ((*it)->Finished()) finished.splice(finished.end(), connections_, it);
        it = next;
      }
      connections_.push_back(std::make_unique<Connection>(*this, std::move(socket)));
    }
    changed_.notify_all();
  }
}

void ReaderSim::DropConnections() {
  const std::lock_guard lock(mutex_);
  for (const auto& connection : connections_)
    connection->Drop();
}

void ReaderSim::record(Command command) {
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(command);
  }
  changed_.notify_all();
}

void ReaderSim::answered(std::size_t count) {
  {
    const std::lock_guard lock(mutex_);
    answers_ += count;
  }
  changed_.notify_all();
}

bool ReaderSim::WaitForAnswers(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return answers_ >= count; });
}

void ReaderSim::connectionEnded() {
  {
    const std::lock_guard lock(mutex_);
    --open_connections_;
  }
  changed_.notify_all();
}

std::vector<Command> ReaderSim::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void ReaderSim::ClearRequests() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
}

bool ReaderSim::WaitForRequests(Command command, std::size_t count,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), command)) >=
           count;
  });
}

bool ReaderSim::WaitForNoConnections(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_connections_ == 0; });
}

int ReaderSim::Connections() const {
  const std::lock_guard lock(mutex_);
  return open_connections_;
}

}  // namespace rfid_agent::reader_sim
