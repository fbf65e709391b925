#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/unique_fd.h"
#include "reader_sim/field.h"
#include "reader_sim/reader_sim.h"
#include "reader_sim/reader_state.h"
#include "reader_sim/sim_loop.h"

namespace rfid_agent::reader_sim {

// One accepted link, a state machine driven by the simulator's loop: reads requests, answers
// them, streams tags. Every member runs on the loop's thread (or after the loop has stopped).
class ReaderSim::Connection final : public SimLoop::Handler {
 public:
  Connection(ReaderSim& sim, common::UniqueFd socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the link if it is still open.
  ~Connection();

  // Starts serving: watches the socket; false (the link closed) when the loop refuses it.
  bool Open();
  // Closes the link unanswered, as a reader that vanishes does.
  void Drop() { close(); }
  // Takes up changed settings (fault, rate, ...) now rather than at the next event.
  void Kick() { step(); }
  bool Closed() const { return closed_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct LateAnswer {
    Clock::time_point due;
    Bytes bytes;
  };

  void OnReadable() override;
  void OnWritable() override;

  // What one turn of a reader does: queues the tags and late answers that are due, sends what
  // the link takes, then waits for the link or the next due time.
  void step();
  // Ends the link: no more callbacks; the simulator is told.
  void close();
  void schedule(std::optional<Clock::time_point> wake);

  // Answers every complete request in the bytes and drops them; false when the link must go.
  bool handleRequests(Bytes& in);

  bool handle(Command command, ByteView body);

  void answer(Bytes bytes);

  void startStream();

  // Queues the tag frames that are due and tells the observer; false when the link must go.
  bool produceTags(Clock::time_point now);

  // Queues the tag frames that are due; false when the link must go.
  bool queueTags(Clock::time_point now);

  // With a field script: brings this link's replay of the field up to now; true when the field
  // is empty or has just stopped being so, and no reads are owed for that time.
  bool advanceField(Clock::time_point now);
  bool fieldEmpty() const { return field_ && field_->Empty(); }

  void buildBlock(bool garbage);

  // Sends what the link takes now; false when the link failed.
  bool flush();

  // When to look again without the link's help: the next tag or late answer; nothing when only
  // the link can make a change.
  std::optional<Clock::time_point> nextWake() const;
  // Whether to wait for the link to take more bytes.
  bool wantsWritable() const;

  template <class Range>
  void append(const Range& bytes) {
    out_.insert(out_.end(), std::begin(bytes), std::end(bytes));
  }
  std::size_t pending() const { return out_.size() - out_start_; }

  ReaderSim& sim_;
  SimLoop& loop_;
  common::UniqueFd socket_;
  std::optional<std::uint64_t> watch_;
  std::optional<std::uint64_t> timer_;
  Clock::time_point timer_at_;
  bool closed_ = false;

  Bytes in_;
  Bytes out_;
  std::size_t out_start_ = 0;
  std::deque<LateAnswer> late_;
  // Answers queued since the last flush; counted once they were handed to the link.
  std::size_t released_ = 0;
  bool streaming_ = false;
  // Stop requests of the search under way that went unheard.
  int stops_ignored_ = 0;
  // Bytes that make no frame go out as fast as the link takes them (the flood fault).
  bool flooding_ = false;
  bool close_after_flush_ = false;
  // SearchContinuous requests that started a stream on this link.
  std::uint64_t searches_ = 0;
  // The fixed population, copied when a search starts; or, with a field script, this link's
  // own replay of it, kept from search to search.
  std::vector<SimTag> tags_;
  std::unique_ptr<FieldView> field_;
  Clock::time_point stream_start_;
  std::uint64_t stream_sent_ = 0;
  std::size_t next_tag_ = 0;
  Bytes block_;
  std::uint64_t block_tags_ = 0;
};

}  // namespace rfid_agent::reader_sim
