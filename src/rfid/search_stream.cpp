#include "rfid/search_stream.h"

#include <cassert>
#include <optional>
#include <utility>

#include "rfid/errors.h"
#include "rfid/exchange.h"
#include "rfid/protocol/command.h"
#include "rfid/protocol/errors.h"
#include "rfid/protocol/framing.h"
#include "rfid/protocol/packet.h"

namespace rfid_agent::rfid {

namespace payloads = protocol::payloads;
using protocol::Command;
using protocol::State;

namespace {

// Room for a burst of frames per read: at 22 bytes a tag, about 180 tags.
constexpr std::size_t kBufferSize = 4096;
// Reads per turn of the loop, stopping or not: a link that never runs dry must not starve the
// others, nor the timers and cancellations that end its own wait.
constexpr int kReadsPerTurn = 8;
// Bytes a stopping reader may send without a frame before its link is given up.
constexpr std::size_t kMaxUnframedWhileStopping = 64 * 1024;

payloads::Bytes Encoded(const protocol::PacketPtr& packet) {
  common::Result<payloads::Bytes> bytes = packet->MarshalBinary();
  return bytes.ok() ? std::move(bytes).value() : payloads::Bytes();
}

const payloads::Bytes& StartRequest() {
  static const payloads::Bytes bytes = Encoded(protocol::NewStartMultiSearch());
  return bytes;
}

const payloads::Bytes& StopRequest() {
  static const payloads::Bytes bytes = Encoded(protocol::NewStopMultiSearch());
  return bytes;
}

}  // namespace

SearchStream::SearchStream(Conn::Socket socket, EventLoop& loop, SearchSink& sink)
    : socket_(std::move(socket)), loop_(loop), sink_(sink), frames_(kBufferSize) {
  assert(loop_.IsThreadSafe());
}

SearchStream::~SearchStream() {
  Close();
}

common::Error SearchStream::watch() {
  if (watch_ != 0 || socket_.fd < 0) return {};
  common::Result<std::uint64_t> watched = loop_.Watch(socket_.fd, *this);
  if (!watched.ok()) return watched.error();
  watch_ = *watched;
  return {};
}

void SearchStream::unwatch() {
  if (watch_ != 0) loop_.Unwatch(std::exchange(watch_, 0));
}

common::Error SearchStream::Start() {
  assert(loop_.IsThreadSafe());
  if (!socket_.conn) return OpError::Make("write", "", ErrClosedConn);
  ended_ = false;
  answerAwaited_ = {};
  clearQueue();
  frames_.Reset();
  // What is left of an earlier exchange is no part of this search. The read deadline it leaves
  // passed stays so: the loop reads only what has arrived, never waiting.
  if (common::Error err = DiscardPending(*socket_.conn, frames_.Space())) return err;
  if (common::Error err = watch()) return err;
  return send(StartRequest());
}

common::Error SearchStream::Stop() {
  assert(loop_.IsThreadSafe());
  stopsSent_ = 1;
  framesThisTurn_ = false;
  unframed_ = 0;
  // Its answer is read as soon as it comes: whoever stopped the scan waits for it, and the
  // gateway's stops of many readers come one after another.
  answerAwaited_ = EventLoop::GatherOff(loop_);
  return send(StopRequest());
}

void SearchStream::Abandon() {
  assert(loop_.IsThreadSafe());
  const bool idle = out_.size() == outStart_;
  Close();
  // Only when nothing else waits to go: a stop behind a half-written request would garble both.
  if (idle && socket_.conn) (void)socket_.conn->WriteSome(StopRequest());
}

void SearchStream::Close() {
  assert(loop_.IsThreadSafe());
  unwatch();
  clearQueue();
  answerAwaited_ = {};
  ended_ = true;
}

void SearchStream::end(common::Error error) {
  Close();
  sink_.OnLinkEnd(std::move(error));
}

common::Error SearchStream::send(payloads::ByteView packet) {
  if (!socket_.conn) return OpError::Make("write", "", ErrClosedConn);
  out_.insert(out_.end(), packet.begin(), packet.end());
  return flush();
}

common::Error SearchStream::flush() {
  while (outStart_ < out_.size()) {
    const common::Result<std::size_t> written =
        socket_.conn->WriteSome(std::span(out_).subspan(outStart_));
    if (!written.ok()) return written.error();
    if (*written == 0) break;
    outStart_ += *written;
  }
  if (outStart_ == out_.size()) {
    clearQueue();
    return loop_.WatchWritable(watch_, false);
  }
  // The reader does not take its requests: it gets the write deadline to make room.
  if (!writeTimer_.Armed()) {
    writeTimer_ = LoopTimer(loop_, EventLoop::Clock::now() + WriteDeadline.load(),
                            [this] { writeTimedOut(); });
  }
  return loop_.WatchWritable(watch_, true);
}

void SearchStream::clearQueue() {
  out_.clear();
  outStart_ = 0;
  writeTimer_.Cancel();
}

void SearchStream::writeTimedOut() {
  if (ended_) return;
  end(OpError::Make("write", socket_.conn->LocalAddr() + "->" + socket_.conn->RemoteAddr(),
                    ErrTimeout));
}

void SearchStream::OnWritable() {
  if (ended_) return;
  if (common::Error err = flush()) end(std::move(err));
}

void SearchStream::OnReadable() {
  assert(loop_.IsThreadSafe());
  if (ended_) return;
  framesThisTurn_ = false;
  int read = 0;
  for (; read < kReadsPerTurn; ++read) {
    const std::span<std::uint8_t> space = frames_.Space();
    const common::Result<std::size_t> got = socket_.conn->Read(space);
    if (!got.ok()) {
      if (got.error().Is(ErrTimeout)) break;  // nothing more for now
      deliverFrames(true);
      if (!ended_) end(got.error());
      return;
    }
    frames_.Added(*got);
    if (stopping()) unframed_ += *got;
    deliverFrames(false);
    if (ended_) return;
    if (stopping() && unframed_ > kMaxUnframedWhileStopping) {
      end(ErrUnframedFlood);
      return;
    }
    // A read that did not fill the space left has taken everything there was.
    if (*got < space.size()) break;
  }
  // A link faster than its share of a turn: waiting for more would only let its backlog grow.
  if (read == kReadsPerTurn) loop_.ServeAgainAtOnce();
  repeatStop();
  if (!ended_) sink_.OnBatchEnd();
}

void SearchStream::repeatStop() {
  if (!stopping() || !framesThisTurn_ || outStart_ < out_.size()) return;
  if (stopsSent_ >= kMaxStopAttempts) return;  // the stop's deadline decides from here on
  ++stopsSent_;
  if (common::Error err = send(StopRequest())) end(std::move(err));
}

void SearchStream::deliverFrames(bool at_end) {
  while (!ended_) {
    const std::optional<payloads::ByteView> frame = frames_.Next(at_end);
    if (!frame) return;
    deliver(*frame);
  }
}

void SearchStream::deliver(payloads::ByteView frame) {
  if (stopping()) {
    framesThisTurn_ = true;
    unframed_ = 0;
  }
  if (const std::optional<payloads::ByteView> body = protocol::TagFrameBody(frame)) {
    // Frames that do not decode are no tags: skipped.
    if (!tag_.UnmarshalBinary(*body)) sink_.OnTag(tag_);
    return;
  }
  // Answers, failures and anything else are no tags; only a stop waits for one of them.
  if (stopping()) answerWhileStopping(frame);
}

void SearchStream::answerWhileStopping(payloads::ByteView frame) {
  const protocol::PacketPtr packet = protocol::NewEmptyPacket();
  common::Error answer;
  if (common::Error err = packet->UnmarshalBinary(frame)) {
    answer = err;
  } else if (packet->Status() != State::StateOk) {
    answer = protocol::ErrorInvalidState;
  } else if (packet->Command() != Command::SearchStop) {
    // Some other answer: the stop may not have been taken; the turn's end sends it again.
    if (stopsSent_ < kMaxStopAttempts) return;
    answer = NoStopAnswer();
  }
  answerAwaited_ = {};
  sink_.OnStopAnswer(std::move(answer));
}

}  // namespace rfid_agent::rfid
