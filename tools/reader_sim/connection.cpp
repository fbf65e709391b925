#include "reader_sim/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "rfid/protocol/framing.h"

namespace rfid_agent::reader_sim {
namespace {

// Bytes that are no packet: they hold end bytes, a header-like stretch with a length too short
// for a packet, and last a header claiming a packet far longer than what follows it, so a
// reader that delimits by the end byte, trusts the first header-like bytes, or waits for the
// claimed length, goes wrong.
constexpr std::array<std::uint8_t, 11> kGarbage{0x5A, 0xE0, 0x00, 0x00, 0xA0, 0x02,
                                                0xE0, 0x13, 0x37, 0xA0, 0xFF};
// Unsent bytes kept ready while streaming as fast as the link takes.
constexpr std::size_t kFullSpeedBacklog = 16 * 1024;
constexpr std::size_t kRatedBacklog = 64 * 1024;

bool BasicCommand(Command command) {
  return rfid::protocol::IsBasic(command);
}

}  // namespace

ReaderSim::Connection::Connection(ReaderSim& sim, common::UniqueFd socket)
    : sim_(sim), loop_(*sim.loop_), socket_(std::move(socket)) {}

ReaderSim::Connection::~Connection() {
  close();
}

bool ReaderSim::Connection::Open() {
  const common::Result<std::uint64_t> watch = loop_.Watch(socket_.Get(), *this);
  if (!watch.ok()) {
    close();
    return false;
  }
  watch_ = *watch;
  step();
  return !closed_;
}

void ReaderSim::Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (watch_) loop_.Unwatch(*watch_);
  if (timer_) loop_.Cancel(*timer_);
  watch_.reset();
  timer_.reset();
  socket_.Reset();
  sim_.connectionEnded();
}

void ReaderSim::Connection::OnReadable() {
  std::array<std::uint8_t, 4096> chunk{};
  const ssize_t got = ::recv(socket_.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (got == 0) return close();
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return close();
  }
  in_.insert(in_.end(), chunk.begin(), chunk.begin() + got);
  if (!handleRequests(in_)) return close();
  step();
}

void ReaderSim::Connection::OnWritable() {
  step();
}

void ReaderSim::Connection::step() {
  if (closed_) return;
  const Clock::time_point now = Clock::now();
  // A hung reader sends nothing at all, not even the tags of a search under way.
  if (streaming_ && sim_.fault_.load() != Fault::Hung && !produceTags(now)) return close();
  while (flooding_ && pending() < kFullSpeedBacklog)
    out_.insert(out_.end(), kFullSpeedBacklog, std::uint8_t{0});
  while (!late_.empty() && late_.front().due <= now) {
    append(late_.front().bytes);
    late_.pop_front();
    ++released_;
  }
  if (!flush()) return close();
  if (released_ > 0) sim_.answered(std::exchange(released_, 0));
  if (close_after_flush_ && pending() == 0) return close();
  if (loop_.SetWritable(*watch_, wantsWritable())) return close();
  schedule(nextWake());
}

void ReaderSim::Connection::schedule(std::optional<Clock::time_point> wake) {
  if (timer_ && wake && *wake == timer_at_) return;
  if (timer_) loop_.Cancel(*timer_);
  timer_.reset();
  if (!wake) return;
  timer_at_ = *wake;
  timer_ = loop_.At(*wake, [this] {
    timer_.reset();
    step();
  });
}

bool ReaderSim::Connection::wantsWritable() const {
  // Streaming as fast as the link takes, there is always more to send once it has room; not
  // for a hung reader, which sends nothing (a fault change kicks the link).
  return pending() > 0 || flooding_ ||
         (streaming_ && sim_.rate_.load() <= 0 && !fieldEmpty() &&
          sim_.fault_.load() != Fault::Hung);
}

bool ReaderSim::Connection::handleRequests(Bytes& in) {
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

bool ReaderSim::Connection::handle(Command command, ByteView body) {
  sim_.record(command);
  const Fault fault = sim_.fault_.load();
  if (command == Command::SearchStop && streaming_ && stops_ignored_ < sim_.ignored_stops_.load()) {
    ++stops_ignored_;
    return true;
  }
  if (command == Command::SearchStop && fault == Fault::Flood && (streaming_ || flooding_)) {
    streaming_ = false;
    flooding_ = true;
    return true;
  }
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

void ReaderSim::Connection::answer(Bytes bytes) {
  if (sim_.fault_.load() == Fault::Garbage) append(kGarbage);
  if (sim_.fault_.load() == Fault::Late) {
    late_.push_back({Clock::now() + sim_.options_.late_delay, std::move(bytes)});
    return;
  }
  append(bytes);
  ++released_;
}

void ReaderSim::Connection::startStream() {
  ++searches_;
  if (sim_.field_) {
    if (!field_) field_ = std::make_unique<FieldView>(sim_.field_);
    // Streams while the field is empty too: tags may come.
    streaming_ = true;
  } else {
    tags_ = sim_.state_->Tags();
    streaming_ = !tags_.empty();
  }
  stops_ignored_ = 0;
  stream_start_ = Clock::now();
  stream_sent_ = 0;
  next_tag_ = 0;
  block_.clear();
}

bool ReaderSim::Connection::produceTags(Clock::time_point now) {
  const std::uint64_t before = stream_sent_;
  const bool result = queueTags(now);
  if (stream_sent_ != before && sim_.options_.on_tags_queued) {
    sim_.options_.on_tags_queued(searches_, stream_sent_, now);
  }
  return result;
}

bool ReaderSim::Connection::advanceField(Clock::time_point now) {
  const bool was_empty = field_->Empty();
  field_->AdvanceTo(now - sim_.started_);
  return was_empty || field_->Empty();
}

bool ReaderSim::Connection::queueTags(Clock::time_point now) {
  const double rate = sim_.rate_.load();
  const int drop_after = sim_.drop_after_tags_.load();
  const bool garbage = sim_.fault_.load() == Fault::Garbage;
  if (field_ && advanceField(now)) {
    // No reads are owed for the time the field was empty: the rate counts from now on.
    if (rate > 0) {
      stream_start_ =
          now - std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(stream_sent_) / rate));
    }
    if (field_->Empty()) return true;
  }
  std::uint64_t due = UINT64_MAX;
  if (rate > 0) {
    const std::chrono::duration<double> elapsed = now - stream_start_;
    due = static_cast<std::uint64_t>(elapsed.count() * rate);
  }
  if (drop_after > 0) due = std::min<std::uint64_t>(due, static_cast<std::uint64_t>(drop_after));
  if (rate <= 0 && drop_after <= 0 && !field_) {
    // As fast as the link takes: whole blocks of the field, made once per search.
    if (block_.empty()) buildBlock(garbage);
    while (pending() < kFullSpeedBacklog) {
      append(block_);
      stream_sent_ += block_tags_;
      sim_.tags_sent_.fetch_add(block_tags_);
    }
    return true;
  }
  // A scripted field streams frame by frame also at full speed, as it may change at any frame.
  const std::size_t backlog = field_ && rate <= 0 ? kFullSpeedBacklog : kRatedBacklog;
  while (stream_sent_ < due && pending() < backlog) {
    if (garbage) append(kGarbage);
    const SimTag& tag = field_ ? field_->Next() : tags_[next_tag_++ % tags_.size()];
    append(EncodeFrame(Command::SearchContinuous, State::StateOk, TagBody(tag)));
    ++stream_sent_;
    sim_.tags_sent_.fetch_add(1);
  }
  if (drop_after > 0 && stream_sent_ >= static_cast<std::uint64_t>(drop_after)) {
    streaming_ = false;
    close_after_flush_ = true;
  }
  return true;
}

void ReaderSim::Connection::buildBlock(bool garbage) {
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

bool ReaderSim::Connection::flush() {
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

std::optional<ReaderSim::Connection::Clock::time_point> ReaderSim::Connection::nextWake() const {
  std::optional<Clock::time_point> wake;
  const double rate = sim_.rate_.load();
  if (streaming_ && fieldEmpty()) {
    // Nothing to read until a tag comes.
    if (const std::optional<FieldView::Duration> next = field_->NextChange()) {
      wake = sim_.started_ + *next;
    }
  } else if (streaming_ && rate > 0 && pending() < kRatedBacklog &&
             sim_.fault_.load() != Fault::Hung) {
    // (A hung reader owes no tags: a fault change kicks the link.)
    wake = stream_start_ +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double>(static_cast<double>(stream_sent_ + 1) / rate));
  }
  if (!late_.empty()) wake = wake ? std::min(*wake, late_.front().due) : late_.front().due;
  return wake;
}

}  // namespace rfid_agent::reader_sim
