/*
 * Turns the raw records of a case into its figures. Send samples hold running totals of reads
 * queued in a search, and a delivered list counts as the first n reads of its window, so reads are
 * matched by index rather than by EPC. CountReads caps each window at what was sent before the
 * cutoff, then walks the deliveries and times each newly covered range through AddLatencies.
 * CountStops and ListsBetween work on their own records and need nothing from it.
 */
#include "e2e/figures.h"

#include <algorithm>

#include "e2e/latency_histogram.h"

namespace rfid_agent::bench {
namespace {

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: {1, 2, 3, 4} gives 3.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

double Largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Adds the latencies of reads [from, to) of a search, delivered at `when`. Read k was sent at
// the first sample whose total exceeds k; cursor (the first sample holding read `from` or a
// later one) only moves forward, so a window costs one pass over its samples.
void AddLatencies(const SearchSamples& samples, std::size_t& cursor, std::uint64_t from,
                  std::uint64_t to, TimePoint when, LatencyHistogram& latencies) {
  // Samples whose total is at most `from` hold only reads already timed. A sample covered in part
  // stays at the cursor for the next call.
  while (cursor < samples.size() && samples[cursor].queued <= from)
    ++cursor;
  for (std::size_t j = cursor; j < samples.size(); ++j) {
    const std::uint64_t before = j == 0 ? 0 : samples[j - 1].queued;
    if (before >= to) break;
    const std::uint64_t first = std::max(from, before);
    const std::uint64_t end = std::min(to, samples[j].queued);
    // With totals 10, 25 and 40, reads [8, 30) split into 2, 15 and 5, each share timed from its
    // own sample. A sample that added no reads adds nothing.
    if (end > first) latencies.Add(ToMillis(when - samples[j].when), end - first);
  }
}

}  // namespace

// Samples must be in time order: the loop ends at the first one at or after the cutoff, and the
// running total before it is the answer.
std::uint64_t SentBefore(const SearchSamples& samples, const std::optional<TimePoint>& cutoff) {
  std::uint64_t sent = 0;
  for (const SendSample& sample : samples) {
    if (cutoff && sample.when >= *cutoff) break;
    sent = sample.queued;
  }
  return sent;
}

// searches and cutoff need an entry for each thing, at the same index. Counters are added to, so
// figures should come in with them at zero.
void CountReads(const std::vector<std::vector<SearchSamples>>& searches,
                const std::vector<ThingRecord>& things,
                const std::vector<std::optional<TimePoint>>& cutoff, Figures& figures,
                std::optional<std::uint64_t> distinct_epcs) {
  LatencyHistogram latencies;
  std::uint64_t counted = 0;
  figures.readers = static_cast<int>(things.size());
  for (std::size_t r = 0; r < things.size(); ++r) {
    const std::vector<SearchSamples>& windows = searches[r];
    const ThingRecord& thing = things[r];
    figures.reader_searches += windows.size();
    figures.gateway_windows += thing.window_starts.size();
    std::vector<std::uint64_t> sent(windows.size(), 0);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      sent[w] = SentBefore(windows[w], cutoff[r]);
      figures.sent += sent[w];
      // Applied after figures.sent is updated. A window of 5000 reads over 100 EPCs can put at
      // most 100 entries in its list, so it expects 100.
      if (distinct_epcs) sent[w] = std::min(sent[w], *distinct_epcs);
      counted += sent[w];
    }
    std::vector<std::uint64_t> delivered(windows.size(), 0);
    std::vector<std::size_t> cursor(windows.size(), 0);
    for (const Delivery& delivery : thing.deliveries) {
      // Windows are numbered from 1. A 0 would wrap to a huge index and be caught by the check
      // below.
      const std::size_t w = delivery.window - 1;
      if (w >= windows.size()) {
        ++figures.over_delivered;  // a window whose reader never searched
        continue;
      }
      // The whole search's total, ignoring the cutoff, so a list holding reads sent after the stop
      // is not flagged as too long.
      const std::uint64_t all = windows[w].empty() ? 0 : windows[w].back().queued;
      if (delivery.count > all) ++figures.over_delivered;
      const std::uint64_t to = std::min(delivery.count, sent[w]);
      // Only growth counts: after 40 delivered, a list of 55 times reads [40, 55). A repeated or
      // shorter list adds nothing, so each read is timed at the first list holding it.
      if (to <= delivered[w]) continue;
      AddLatencies(windows[w], cursor[w], delivered[w], to, delivery.when, latencies);
      delivered[w] = to;
    }
    std::uint64_t reader_delivered = 0;
    for (const std::uint64_t d : delivered)
      reader_delivered += d;
    figures.delivered += reader_delivered;
    figures.readers_started += thing.window_starts.empty() ? 0 : 1;
    figures.readers_delivered += reader_delivered > 0 ? 1 : 0;
    figures.scan_updates += thing.scan_arrivals.size();
    figures.shorter_lists += thing.shorter_lists;
    figures.lists_before_window += thing.lists_before_window;
    figures.wrong_last += thing.wrong_last;
    figures.warnings += thing.warnings;
  }
  // The min keeps the unsigned subtraction from wrapping.
  figures.lost = counted - std::min(counted, figures.delivered);
  figures.p50_ms = latencies.Quantile(0.50);
  figures.p99_ms = latencies.Quantile(0.99);
  figures.max_ms = latencies.Max();
  if (figures.wrong_last > 0) {
    figures.notes.push_back(
        "some lists do not end with the EPC sent at their last index: reads were left out inside "
        "a window, so a list of n entries is not reads [0, n); delivered counts hold, latencies "
        "are approximate");
  }
}

ListTotals ListsBetween(const std::vector<ThingRecord>& things, TimePoint from, TimePoint to) {
  ListTotals totals;
  for (const ThingRecord& thing : things) {
    for (std::size_t i = 0; i < thing.scan_arrivals.size(); ++i) {
      // Both ends are inclusive. Checking every arrival means they need not be sorted;
      // scan_sizes[i] belongs to arrival i.
      if (thing.scan_arrivals[i] < from || thing.scan_arrivals[i] > to) continue;
      ++totals.lists;
      totals.entries += thing.scan_sizes[i];
    }
  }
  return totals;
}

// The three vectors run in parallel: acks[i] and responses[i] answer stops[i], and are empty when
// nothing came.
void CountStops(const std::vector<StopRecord>& stops,
                const std::vector<std::optional<AckRecord>>& acks,
                const std::vector<std::optional<ActionRecord>>& responses, Figures& figures) {
  std::vector<double> ack_delays;
  std::vector<double> response_delays;
  std::optional<TimePoint> first_sent;
  std::optional<TimePoint> last_ack;
  std::optional<TimePoint> last_response;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    if (!stops[i].sent) continue;
    // The minimum is searched for, so the stops need not be listed in the order they were sent.
    if (!first_sent || stops[i].when < *first_sent) first_sent = stops[i].when;
    if (acks[i] && (!last_ack || acks[i]->when > *last_ack)) last_ack = acks[i]->when;
    if (responses[i] && (!last_response || responses[i]->when > *last_response)) {
      last_response = responses[i]->when;
    }
    ++figures.stops_sent;
    figures.stops_by_timer += stops[i].by_timer ? 1 : 0;
    // A missing acknowledgement is left out of the delays instead of counting as 0, and shows as
    // stops_acked below stops_sent.
    if (acks[i]) ack_delays.push_back(ToMillis(acks[i]->when - stops[i].when));
    if (responses[i]) response_delays.push_back(ToMillis(responses[i]->when - stops[i].when));
  }
  figures.stops_acked = static_cast<int>(ack_delays.size());
  figures.stops_answered = static_cast<int>(response_delays.size());
  figures.stop_ack_max_ms = Largest(ack_delays);
  figures.stop_ack_p50_ms = Median(ack_delays);
  figures.stop_response_max_ms = Largest(response_delays);
  figures.stop_response_p50_ms = Median(response_delays);
  // Stops sent at 0 and 30 ms and acknowledged at 50 and 45 ms have delays of 50 and 15, and a
  // span of 50. With no acknowledgement the figure is left as it was.
  if (first_sent && last_ack) figures.stops_all_acked_ms = ToMillis(*last_ack - *first_sent);
  if (first_sent && last_response) {
    figures.stops_all_answered_ms = ToMillis(*last_response - *first_sent);
  }
}

}  // namespace rfid_agent::bench
