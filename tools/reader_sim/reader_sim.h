#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "reader_sim/field.h"
#include "reader_sim/field_script.h"
#include "reader_sim/reader_state.h"
#include "reader_sim/sim_loop.h"

namespace rfid_agent::reader_sim {

// Misbehaviours the simulated reader can show, for tests.
enum class Fault {
  None,
  Busy,          // every answer says "busy"
  Failure,       // every answer says "operation failure" (code: set parameters failed)
  Silent,        // no answer at all (the tags of a search under way keep coming)
  Hung,          // nothing at all: no answer and no more tags, the link left open
  Late,          // answers come after Options::late_delay
  Drop,          // the link is closed when a request arrives, unanswered
  Reset,         // as Drop, but the link is reset (RST) instead of closed
  Garbage,       // garbage bytes before every answer and between tag frames
  OtherCommand,  // every answer is a completed "write frequencies" answer
  Flood,         // the stop of a search is never answered: bytes that make no frame stream
                 // instead, as fast as the link takes them
};

// "none", "busy", ... and back; nothing for an unknown name.
std::string_view FaultName(Fault fault);
std::optional<Fault> FaultFromName(std::string_view name);

// Signal strengths in dBm, both ends included.
struct RssiRange {
  double min = -80.0;
  double max = -30.0;
};

// "MIN:MAX" in dBm ("-70:-40.5"), or one number for both ends; an error when min is above max
// or either is beyond what a tag frame carries (-3276.8 .. 3276.7 dBm).
common::Result<RssiRange> ParseRssiRange(std::string_view text);

struct Options {
  std::string address = "127.0.0.1";
  // 0 picks a free port (see ReaderSim::Port).
  std::uint16_t port = 9000;
  // Generated tags in the field, besides the listed EPCs.
  int tag_count = 10;
  // Tag frames per second during a continuous search; 0 streams as fast as the link takes.
  double rate = 100.0;
  // EPCs (24 hexadecimal digits) put in the field first, in order.
  std::vector<std::string> epcs;
  // Generated tags hold 0xE0 bytes in their PC, EPC and signal strength (the strength only
  // while rssi is unset).
  bool e0_tags = false;
  // Each tag's signal strength, drawn once from the seed within the range, for generated and
  // listed tags alike. Unset: generated tags draw from -80.0 .. -30.0 dBm and listed EPCs read
  // -55.3 dBm. Start fails on a range ParseRssiRange would refuse.
  std::optional<RssiRange> rssi;
  // The field script (field_script.h), its times counted from Start. When set, it alone says
  // which tags are in the field, at every moment; tag_count, epcs, e0_tags and rssi do not
  // apply. Continuous searches stream the tags in the field, in turn; single searches and tag
  // memory see the field as it is when the request comes. An empty script: an empty field.
  std::optional<std::vector<FieldChange>> field;
  Fault fault = Fault::None;
  std::chrono::milliseconds late_delay{1000};
  // During a continuous search, close the link after this many tag frames (0: never).
  int drop_after_tags = 0;
  // Stop requests of each continuous search that go unheard (no answer, the tags keep coming)
  // before one is taken, as by a reader that misses them while it streams.
  int ignored_stops = 0;
  std::uint32_t seed = 1;
  // Called on the simulator's loop thread each time tag frames of a continuous search have been
  // queued, before they are sent: the search's number on that connection (its SearchContinuous
  // requests counted from 1), the tags queued so far in that search, and when. Benchmarks use
  // it to learn each read's send time; unset, it costs nothing.
  std::function<void(std::uint64_t search, std::uint64_t queued,
                     std::chrono::steady_clock::time_point when)>
      on_tags_queued;
};

// A reader of the reader protocol on a loopback address: answers settings, tag memory and
// searches from a simulated tag field, streams tags for continuous searches, and misbehaves
// on demand. Serves any number of connections, all on one event loop: a loop of its own, or one
// shared with other simulated readers (a fleet of hundreds needs no thread each). Its methods
// may be called from any thread but the loop's, apart from Reader and the observers.
class ReaderSim {
 public:
  // Without a loop the simulator makes one of its own in Start. A shared loop must not be
  // stopped before every simulator on it has stopped.
  explicit ReaderSim(Options options, std::shared_ptr<SimLoop> loop = nullptr);
  ReaderSim(const ReaderSim&) = delete;
  ReaderSim& operator=(const ReaderSim&) = delete;
  ~ReaderSim();

  // Binds and listens, then serves on the loop.
  common::Error Start();
  // Closes every connection and the listener; once it returns nothing of this simulator runs
  // on the loop any more.
  void Stop();

  std::string Address() const { return options_.address; }
  std::uint16_t Port() const { return port_; }

  // Each setting applies to the links already open at once.
  void SetFault(Fault fault);
  void SetRate(double rate);
  void SetDropAfterTags(int count);
  void SetIgnoredStops(int count);
  // Closes every open connection; they are closed when it returns.
  void DropConnections();
  // From now until Stop the address takes no new links: connection attempts go unanswered, as
  // to a host that has gone away, while the links already open stay as they are.
  common::Error IgnoreConnectionAttempts();

  // The simulated reader's settings and tag memory.
  ReaderState& Reader() { return *state_; }
  // Commands received so far, in order, over every connection.
  std::vector<Command> Requests() const;
  void ClearRequests();
  // Waits until count requests with the command have arrived; false on time-out.
  bool WaitForRequests(Command command, std::size_t count, std::chrono::milliseconds timeout);
  // Waits until count answers have been handed to the link, late ones included; false on
  // time-out.
  bool WaitForAnswers(std::size_t count, std::chrono::milliseconds timeout);
  // Tag frames queued for sending so far, over every connection.
  std::uint64_t TagsSent() const { return tags_sent_.load(); }
  // Waits until no connection is open; false on time-out.
  bool WaitForNoConnections(std::chrono::milliseconds timeout);
  int Connections() const;

 private:
  class Connection;

  // Accepts the links waiting in the listener (on the loop).
  class Acceptor;
  void acceptAll();
  // Every open link takes up changed settings (from any thread).
  void kickConnections();
  void record(Command command);
  void answered(std::size_t count);
  // On the loop, from a link's close.
  void connectionEnded();

  const Options options_;
  // Made once from options_.field; null without a field script.
  const std::shared_ptr<const FieldTimeline> field_;
  std::unique_ptr<ReaderState> state_;
  std::atomic<Fault> fault_;
  std::atomic<double> rate_;
  std::atomic<int> drop_after_tags_;
  std::atomic<int> ignored_stops_;
  std::atomic<std::uint64_t> tags_sent_{0};
  std::uint16_t port_ = 0;
  // When Start began serving: the field script's time zero. Set before any connection starts.
  std::chrono::steady_clock::time_point started_;

  std::shared_ptr<SimLoop> loop_;
  // Whether Start made loop_, which Stop then ends.
  bool own_loop_ = false;
  // Set by Start before the listener is watched; released by Stop once it is not.
  common::UniqueFd listener_;
  std::unique_ptr<Acceptor> acceptor_;
  // A link left waiting in the listener's backlog, which it fills (IgnoreConnectionAttempts).
  common::UniqueFd backlogFiller_;

  mutable common::Mutex mutex_;
  std::condition_variable changed_;
  std::vector<Command> requests_ ABSL_GUARDED_BY(mutex_);
  std::size_t answers_ ABSL_GUARDED_BY(mutex_) = 0;
  int open_connections_ ABSL_GUARDED_BY(mutex_) = 0;

  // Loop thread only (or once Stop has taken them off the loop).
  std::list<std::unique_ptr<Connection>> connections_;
  // Closed links stay in connections_ (a link may close inside its own callback) until the next
  // accept or Stop removes them.
  // True from Start until Stop; tasks posted to the loop check it before touching this object.
  // Loop thread only, shared with the tasks.
  std::shared_ptr<bool> serving_;
};

}  // namespace rfid_agent::reader_sim
