/*
 * Files each reader's batch samples under its search number behind that reader's own mutex, so
 * threads recording for different readers do not wait on each other, and answers the queries from
 * the same lists.
 */
#include "e2e/send_log.h"

namespace rfid_agent::bench {

SendLog::SendLog(std::size_t readers) : readers_(readers) {}

void SendLog::Record(std::size_t reader, std::uint64_t search, std::uint64_t queued,
                     TimePoint when) {
  // Search numbers start at 1, so 0 has no slot and would underflow the index below.
  if (reader >= readers_.size() || search == 0) return;
  Reader& log = readers_[reader];
  const common::MutexLock lock(log.mutex);
  // The same number again is a further batch; only a drop counts, so 1, 2, 1 gives one restart and
  // its samples join the earlier ones of search 1.
  if (search < log.last_search) ++log.restarts;
  log.last_search = search;
  if (log.searches.size() < search) log.searches.resize(search);
  log.searches[search - 1].push_back({when, queued});
}

std::vector<SearchSamples> SendLog::Searches(std::size_t reader) const {
  const Reader& log = readers_.at(reader);
  const common::MutexLock lock(log.mutex);
  return log.searches;
}

std::optional<TimePoint> SendLog::LastBatch(std::size_t reader) const {
  const Reader& log = readers_.at(reader);
  const common::MutexLock lock(log.mutex);
  if (log.last_search == 0 || log.searches[log.last_search - 1].empty()) return std::nullopt;
  return log.searches[log.last_search - 1].back().when;
}

std::optional<SendLog::Latest> SendLog::LatestSearch(std::size_t reader) const {
  const Reader& log = readers_.at(reader);
  const common::MutexLock lock(log.mutex);
  if (log.last_search == 0 || log.searches[log.last_search - 1].empty()) return std::nullopt;
  return Latest{log.last_search, log.searches[log.last_search - 1].front().when};
}

std::uint64_t SendLog::Restarts(std::size_t reader) const {
  const Reader& log = readers_.at(reader);
  const common::MutexLock lock(log.mutex);
  return log.restarts;
}

}  // namespace rfid_agent::bench
