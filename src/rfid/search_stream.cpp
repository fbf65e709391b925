#include "rfid/search_stream.h"

#include <string>

#include "common/context.h"
#include "rfid/errors.h"
#include "rfid/protocol/command.h"
#include "rfid/protocol/errors.h"
#include "rfid/protocol/packet.h"

namespace rfid_agent::rfid {

namespace payloads = protocol::payloads;
using protocol::Command;
using protocol::State;

namespace {

// Room for a burst of frames per read: at 22 bytes a tag, about 180 tags.
constexpr std::size_t kBufferSize = 4096;
// Reads per turn of the loop while tags stream: a link that never runs dry must not starve the
// others.
constexpr int kReadsPerTurn = 8;
// Bytes dropped at most before the start request, as for any other request.
constexpr std::size_t kMaxDiscard = 64 * 1024;
// Stop requests sent at most while other answers keep coming.
constexpr int kMaxStopAttempts = 256;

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

// The tag body of a successful continuous-search frame; empty for any other frame.
payloads::ByteView TagBody(payloads::ByteView frame) {
  constexpr std::size_t kCommandAt = protocol::packetHeaderSize;
  constexpr std::size_t kBodyAt = kCommandAt + 2;
  if (frame.size() <= kBodyAt ||
      static_cast<Command>(frame[kCommandAt]) != Command::SearchContinuous ||
      static_cast<State>(frame[kCommandAt + 1]) != State::StateOk) {
    return {};
  }
  return frame.subspan(kBodyAt, frame.size() - kBodyAt - 1);
}

}  // namespace

SearchStream::SearchStream(Conn::Socket socket, EventLoop& loop, SearchSink& sink)
    : socket_(std::move(socket)), loop_(loop), sink_(sink), frames_(kBufferSize) {}

SearchStream::~SearchStream() {
  unwatch();
}

common::Error SearchStream::send(payloads::ByteView packet) {
  if (!socket_.conn) return OpError::Make("write", "", ErrClosedConn);
  if (common::Error err = socket_.conn->SetWriteDeadline(calcDeadline(WriteDeadline.load()))) {
    return err;
  }
  const common::Result<std::size_t> written = socket_.conn->Write(packet);
  if (!written.ok()) return written.error();
  return {};
}

void SearchStream::watch() {
  if (watch_ == 0 && socket_.fd >= 0) watch_ = loop_.Watch(socket_.fd, *this);
}

void SearchStream::unwatch() {
  if (watch_ != 0) loop_.Unwatch(std::exchange(watch_, 0));
}

common::Error SearchStream::Start() {
  if (!socket_.conn) return OpError::Make("write", "", ErrClosedConn);
  ended_ = false;
  stopping_ = false;
  frames_.Reset();
  // Reads never wait from here on: the loop reads only what has arrived.
  if (common::Error err = socket_.conn->SetReadDeadline(Clock::now())) return err;
  // What is left of an earlier exchange is no part of this search.
  for (std::size_t dropped = 0; dropped < kMaxDiscard;) {
    const common::Result<std::size_t> got = socket_.conn->Read(frames_.Space());
    if (!got.ok()) break;
    dropped += *got;
  }
  if (common::Error err = send(StartRequest())) return err;
  watch();
  return {};
}

common::Error SearchStream::Stop() {
  stopping_ = true;
  stopsSent_ = 1;
  return send(StopRequest());
}

void SearchStream::Abandon() {
  Close();
  (void)send(StopRequest());
}

void SearchStream::Close() {
  unwatch();
  ended_ = true;
}

void SearchStream::end(common::Error error) {
  unwatch();
  ended_ = true;
  sink_.OnLinkEnd(std::move(error));
}

void SearchStream::OnReadable() {
  if (ended_) return;
  // A stop reads its link dry at once: the reader answers only once it has sent everything
  // before the answer, so a backlog left for later turns would hold the stop up by as much.
  for (int read = 0; stopping_ || read < kReadsPerTurn; ++read) {
    const std::span<std::uint8_t> space = frames_.Space();
    const common::Result<std::size_t> got = socket_.conn->Read(space);
    if (!got.ok()) {
      if (got.error().Is(ErrTimeout)) break;  // nothing more for now
      deliverFrames(true);
      if (!ended_) end(got.error());
      return;
    }
    frames_.Added(*got);
    deliverFrames(false);
    if (ended_) return;
    // A read that did not fill the space left has taken everything there was. While a stop
    // waits for its answer the link is read until it runs dry, which is also where an
    // interruption shows.
    if (!stopping_ && *got < space.size()) break;
  }
  sink_.OnBatchEnd();
}

void SearchStream::deliverFrames(bool at_end) {
  while (!ended_) {
    const std::optional<payloads::ByteView> frame = frames_.Next(at_end);
    if (!frame) return;
    deliver(*frame);
  }
}

void SearchStream::deliver(payloads::ByteView frame) {
  const payloads::ByteView body = TagBody(frame);
  if (!body.empty()) {
    // Frames that do not decode are no tags: skipped.
    if (!tag_.UnmarshalBinary(body)) sink_.OnTag(tag_);
    return;
  }
  // Answers, failures and anything else are no tags; only a stop waits for one of them.
  if (stopping_) answerWhileStopping(frame);
}

void SearchStream::answerWhileStopping(payloads::ByteView frame) {
  const protocol::PacketPtr packet = protocol::NewEmptyPacket();
  common::Error answer;
  if (common::Error err = packet->UnmarshalBinary(frame)) {
    answer = err;
  } else if (packet->Status() != State::StateOk) {
    answer = protocol::ErrorInvalidState;
  } else if (packet->Command() != Command::SearchStop) {
    // Some other answer: the stop may not have been taken, so it is sent again.
    if (++stopsSent_ <= kMaxStopAttempts) {
      if (common::Error resent = send(StopRequest())) answer = resent;
      if (!answer) return;
    } else {
      answer =
          common::Error::New("no answer to " + std::string(protocol::String(Command::SearchStop)) +
                             " after " + std::to_string(kMaxStopAttempts) + " requests");
    }
  }
  stopping_ = false;
  sink_.OnStopAnswer(std::move(answer));
}

}  // namespace rfid_agent::rfid
