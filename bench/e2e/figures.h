#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/bench_cases.h"
#include "e2e/gateway_log.h"
#include "e2e/send_log.h"
#include "e2e/stop_plan.h"

namespace rfid_agent::bench {

// Everything one case measured. Times in milliseconds unless named otherwise.
struct Figures {
  std::string name;
  std::string error;  // set when the case could not run; the rest is then partial
  std::vector<std::string> notes;

  // Reads.
  std::uint64_t sent = 0;       // queued by the simulators before their thing's stop was sent
  std::uint64_t delivered = 0;  // in a delivered "scan" list of their own window
  std::uint64_t lost = 0;       // sent - delivered
  std::uint64_t scan_updates = 0;
  double p50_ms = 0;  // a read's send time to the arrival of the first list holding it
  double p99_ms = 0;
  double max_ms = 0;
  int readers = 0;
  std::uint64_t reader_searches = 0;  // searches the simulators ran, over every reader
  std::uint64_t gateway_windows = 0;  // "Reading for" reports, over every thing
  int readers_started = 0;            // reported at least one window
  int readers_delivered = 0;          // delivered at least one read

  // The agent, from all scans started to the end of delivery.
  double agent_cpu_s = 0;
  double agent_cpu_per_1000_reads = 0;
  double rss_start_mb = 0;  // once every reader has finished its first window
  double rss_end_mb = 0;
  double rss_max_mb = 0;
  double rss_growth_mb = 0;  // the highest after the first window, less the start
  int threads_max = 0;
  // The agent's busiest thread over the same time: its name and its share of one core.
  std::string busiest_thread;
  double busiest_thread_share = 0;
  std::string agent_exit;
  bool agent_exit_clean = false;

  // stop_scan, from its sending to its acknowledgement / its action response.
  int stops_sent = 0;
  int stops_by_timer = 0;
  int stops_acked = 0;
  int stops_answered = 0;
  double stop_ack_max_ms = 0;
  double stop_ack_p50_ms = 0;
  double stop_response_max_ms = 0;
  double stop_response_p50_ms = 0;
  // From the first stop_scan sent to the last acknowledgement / action response.
  double stops_all_acked_ms = 0;
  double stops_all_answered_ms = 0;

  // Rates: delivered "scan" lists per second while the scans ran, against the bare unary rate
  // of a plain client on the same gateway double.
  double scan_seconds = 0;
  double scan_updates_per_s = 0;
  double bare_calls_per_s = 0;
  double updates_over_bare = 0;
  // The second reference, taken after the agent has ended: bare calls whose Update holds a
  // "scan" list of the mean entry count of the lists counted in scan_updates_per_s.
  double mean_list_entries = 0;
  double bare_list_calls_per_s = 0;
  double updates_over_bare_list = 0;
  double bare_list_wall_s = 0;
  double bare_list_cpu_s = 0;  // the benchmark process's: client and gateway double together

  // Reads the agent dropped because its tag queue was full, from its own log.
  std::uint64_t agent_dropped = 0;
  std::uint64_t agent_drop_bursts = 0;

  // The benchmark process itself over the case, beside the agent's figures.
  double wall_s = 0;
  double bench_cpu_s = 0;
  // The simulated readers' loops from all scans started to the end of delivery: how many, their
  // CPU seconds in all and the busiest one's share of a core (near 1: the simulators may be
  // what limits the case).
  int sim_loops = 0;
  double sim_cpu_s = 0;
  double sim_busiest_loop_share = 0;

  // Checks on the instrument and the agent's reports.
  std::uint64_t shorter_lists = 0;        // out of order within a window
  std::uint64_t lists_before_window = 0;  // a list before the thing's first "Reading for"
  std::uint64_t wrong_last = 0;           // last entry not the EPC sent at that index
  std::uint64_t over_delivered = 0;       // lists longer than the reads the window sent at all
  std::uint64_t warnings = 0;             // "Warning..." reader texts
  std::uint64_t malformed = 0;
  std::uint64_t link_restarts = 0;  // a reader's searches started again from 1
  int streams = 0;
  std::uint64_t max_update_bytes = 0;
  bool drained = false;  // delivery went quiet after the stops before the time limit

  // Inventory lists ("scan_report": "unique"): reads judged by EPC, so that delivered and lost
  // count EPCs, each EPC the reader sent once in its window's list.
  bool unique = false;
  std::uint64_t epcs_expected = 0;
  std::uint64_t list_repeats = 0;     // an EPC twice in a window's list
  std::uint64_t list_unexpected = 0;  // an EPC its reader never sent
  double agent_cpu_per_read_us = 0;

  // Presence events, against the tags the reader had in its field.
  bool presence = false;
  int field_tags = 0;  // distinct tags of the field script; 0 without one
  std::uint64_t arrivals = 0;
  std::uint64_t departures = 0;
  std::uint64_t arrivals_expected = 0;
  std::uint64_t departures_expected = 0;
  std::uint64_t arrivals_missing = 0;
  std::uint64_t arrivals_extra = 0;
  std::uint64_t departures_missing = 0;
  std::uint64_t departures_extra = 0;
  std::uint64_t unreadable_triggers = 0;
  // A departure's trigger timestamp - last_seen - depart_after, ms.
  double depart_late_min_ms = 0;
  double depart_late_p50_ms = 0;
  double depart_late_max_ms = 0;
  std::uint64_t depart_late_out_of_range = 0;  // below -1 ms or above the tolerance
  std::uint64_t depart_early_1ms = 0;          // -1 ms: the clocks' grain, in range
  double presence_events_per_s = 0;            // arrivals and departures while scanning
  // SendEventTrigger calls by event name, over every thing: "state", "tag_arrived", ...
  std::map<std::string, std::uint64_t> triggers;
};

// Reads of the search queued before the cutoff (all of them without one).
std::uint64_t SentBefore(const SearchSamples& samples, const std::optional<TimePoint>& cutoff);

// Fills sent, delivered, lost, latencies, readers started and delivered, and the checks, from
// the send samples of each reader (searches[r], index 0 for search 1) and what the gateway saw
// of each thing; reads sent at or after cutoff[r] (the stop's sending) are not counted.
// distinct_epcs: the lists are inventories of a reader sending that many EPCs in turn, so a
// window's first reads up to that number are its EPCs' first reads, and only those count as
// delivered or lost (sent still counts every read).
void CountReads(const std::vector<std::vector<SearchSamples>>& searches,
                const std::vector<ThingRecord>& things,
                const std::vector<std::optional<TimePoint>>& cutoff, Figures& figures,
                std::optional<std::uint64_t> distinct_epcs = std::nullopt);

// The "scan" lists of every thing that arrived in [from, to], and their entries.
struct ListTotals {
  std::uint64_t lists = 0;
  std::uint64_t entries = 0;
};
ListTotals ListsBetween(const std::vector<ThingRecord>& things, TimePoint from, TimePoint to);

// Fills the stop_scan figures.
void CountStops(const std::vector<StopRecord>& stops,
                const std::vector<std::optional<AckRecord>>& acks,
                const std::vector<std::optional<ActionRecord>>& responses, Figures& figures);

}  // namespace rfid_agent::bench
