#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "rfid/conn.h"
#include "rfid/event_loop.h"
#include "rfid/loop_timer.h"
#include "rfid/protocol/frame_buffer.h"
#include "rfid/protocol/payloads/tag.h"

namespace rfid_agent::rfid {

// What a search stream finds on its link. Called on the stream's loop thread, never while the
// stream is in a call of its owner's.
class SearchSink {
 public:
  // A tag frame: the tag is decoded in place and valid only during the call.
  virtual void OnTag(const protocol::payloads::Tag& tag) = 0;
  // Everything that had arrived has been handed over: a moment to report a batch of tags.
  virtual void OnBatchEnd() = 0;
  // The answer to the stop request: empty when the reader took it.
  virtual void OnStopAnswer(common::Error error) = 0;
  // The link ended: ErrEOF when the reader closed it, ErrCanceled (inside an OpError) when it
  // was interrupted, a write that found no room before the write deadline, ErrUnframedFlood,
  // any other failure of the link. The stream reads no more after it.
  virtual void OnLinkEnd(common::Error error) = 0;

 protected:
  ~SearchSink() = default;
};

// The reading side of a continuous search, driven by an event loop instead of a thread: every
// time the link has input, the loop reads what is there, cuts it into frames by their headers
// (skipping to the next plausible header after bytes that start none) and hands tags and the
// stop's answer to the sink. Every call, construction and destruction included, belongs on the
// loop's thread.
//
// No link can hold the loop: each turn reads at most a few buffers of it, whether it is
// stopping or not, and requests are queued and written as the socket takes them, with a loop
// timer as their deadline. While the stop is unanswered, a turn that brought frames sends it
// again (once per turn, up to a cap), as a reader that was streaming may not have heard it.
class SearchStream final : private EventLoop::Handler {
 public:
  SearchStream(Conn::Socket socket, EventLoop& loop, SearchSink& sink);
  ~SearchStream();
  SearchStream(const SearchStream&) = delete;
  SearchStream& operator=(const SearchStream&) = delete;

  // Drops whatever arrived before, sends the start request and reads from then on.
  common::Error Start();
  // Sends the stop request; tags keep going to the sink until the reader answers it.
  common::Error Stop();
  // Sends the stop request if the link takes it now, and reads no more: for a search ended
  // without waiting on the reader.
  void Abandon();
  // Reads no more. The sink hears nothing from the stream after it.
  void Close();
  // Reads what has arrived now, without waiting for the loop to notice it (an interruption shows
  // up this way too).
  void Poll() { OnReadable(); }

 private:
  void OnReadable() override;
  void OnWritable() override;
  // Hands over every complete frame in the buffer; at_end: no more bytes will come.
  void deliverFrames(bool at_end);
  void deliver(protocol::payloads::ByteView frame);
  void answerWhileStopping(protocol::payloads::ByteView frame);
  bool stopping() const { return answerAwaited_.Held(); }
  // The stop once more, when this turn brought frames and nothing is waiting to be written.
  void repeatStop();
  // Queues packet and writes what the link takes now.
  common::Error send(protocol::payloads::ByteView packet);
  // Writes what the link takes of the queue; waits for room (with the write deadline) for the
  // rest.
  common::Error flush();
  void writeTimedOut();
  void clearQueue();
  common::Error watch();
  void unwatch();
  void end(common::Error error);

  Conn::Socket socket_;
  EventLoop& loop_;
  SearchSink& sink_;
  std::uint64_t watch_ = 0;
  bool ended_ = false;
  // Held from a stop's request to its answer (or the link's end): the stream is stopping.
  EventLoop::GatherOff answerAwaited_;
  int stopsSent_ = 0;
  // While stopping: a frame arrived this turn, and bytes received since the last frame.
  bool framesThisTurn_ = false;
  std::size_t unframed_ = 0;
  protocol::FrameBuffer frames_;
  protocol::payloads::Tag tag_;
  // Requests not yet taken by the link, from outStart_ on, and the timer of their deadline.
  std::vector<std::uint8_t> out_;
  std::size_t outStart_ = 0;
  rfid::LoopTimer writeTimer_;
};

}  // namespace rfid_agent::rfid
