#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/mutex.h"
#include "e2e/clock.h"

namespace rfid_agent::bench {

// One batch of tag frames a simulated reader queued: the search's total so far, and when.
struct SendSample {
  TimePoint when;
  std::uint64_t queued = 0;
};
// The samples of one search (one reading window), in the order they were taken.
using SearchSamples = std::vector<SendSample>;

// When each simulated reader sent its reads: one sample per batch, not per tag, fed by the
// reader simulator's observer on its connection threads. Read index k of a search was sent at
// the first sample whose total exceeds k.
class SendLog {
 public:
  explicit SendLog(std::size_t readers);

  // The observer for one reader; search counts from 1 on each link.
  void Record(std::size_t reader, std::uint64_t search, std::uint64_t queued, TimePoint when);

  // The reader's searches, index 0 holding search 1. A copy: the log keeps growing.
  std::vector<SearchSamples> Searches(std::size_t reader) const;
  // When the reader last queued tags; nothing before its first.
  std::optional<TimePoint> LastBatch(std::size_t reader) const;
  // The reader's latest search: its number and when its first tags were queued.
  struct Latest {
    std::uint64_t search = 0;
    TimePoint start;
  };
  std::optional<Latest> LatestSearch(std::size_t reader) const;
  // Times a link's search numbers started again from 1 (a second link to the same reader):
  // from then on windows and searches do not pair up.
  std::uint64_t Restarts(std::size_t reader) const;

 private:
  struct Reader {
    mutable common::Mutex mutex;
    std::vector<SearchSamples> searches ABSL_GUARDED_BY(mutex);
    std::uint64_t last_search ABSL_GUARDED_BY(mutex) = 0;
    std::uint64_t restarts ABSL_GUARDED_BY(mutex) = 0;
  };

  // A deque: readers never move, so their mutexes stay put.
  std::deque<Reader> readers_;
};

}  // namespace rfid_agent::bench
