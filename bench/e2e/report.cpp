/*
 * Turns the measured figures of the cases into a text table, JSON lines and pass/fail verdicts.
 * Rows pairs the table's labels with formatters, and Judge picks the checks by the plan's targets;
 * both printers call Judge, so the table and the JSON follow one set of rules. Some checks compare
 * a case with another one, which ReferenceOf finds by name among the results and hands on as a
 * pointer, null when that case is absent or failed. Nothing is kept between calls: verdicts are
 * worked out anew from the arguments.
 */
#include "e2e/report.h"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace rfid_agent::bench {
namespace {

// The agent's threads, whatever the number of readers: main, signals, gRPC's pollers and
// executors, the reader loop and the report thread.
constexpr int kThreadLimit = 32;

// The inner braces take the precision from the second argument, so Fixed(3.14159, 2) gives "3.14".
// The result is for display; the comparisons in Judge use the unrounded values, so a figure can
// print as equal to its limit and still fail.
std::string Fixed(double value, int decimals) {
  return fmt::format("{:.{}f}", value, decimals);
}

// One line of the table. The cell function is called once for each case that ran and must cope
// with figures that its mode did not fill in.
struct Row {
  std::string label;
  std::function<std::string(const Figures&)> cell;
};

// The order here is the order of the printed lines. PrintJson keeps its own list of keys, so a new
// figure has to be entered in both places to show up in both outputs. Cells that make sense only
// for inventory or presence cases test f.unique or f.presence and print "-" otherwise, which keeps
// a figure that does not apply apart from a measured 0.
std::vector<Row> Rows() {
  return {
      {"reads sent", [](const Figures& f) { return std::to_string(f.sent); }},
      {"reads delivered", [](const Figures& f) { return std::to_string(f.delivered); }},
      {"reads lost", [](const Figures& f) { return std::to_string(f.lost); }},
      {"\"scan\" updates", [](const Figures& f) { return std::to_string(f.scan_updates); }},
      {"latency p50 ms", [](const Figures& f) { return Fixed(f.p50_ms, 1); }},
      {"latency p99 ms", [](const Figures& f) { return Fixed(f.p99_ms, 1); }},
      {"latency max ms", [](const Figures& f) { return Fixed(f.max_ms, 1); }},
      {"windows: reader/gateway",
       [](const Figures& f) { return fmt::format("{}/{}", f.reader_searches, f.gateway_windows); }},
      {"readers started/delivered",
       [](const Figures& f) {
         // With 100 readers of which 98 started and 97 delivered, this reads "98/97 of 100".
         return fmt::format("{}/{} of {}", f.readers_started, f.readers_delivered, f.readers);
       }},
      {"agent CPU s / scanning wall s",
       [](const Figures& f) {
         return fmt::format("{:.2f}/{:.1f}", f.agent_cpu_s, f.scan_seconds);
       }},
      {"agent CPU s per 1000 reads sent",
       [](const Figures& f) { return Fixed(f.agent_cpu_per_1000_reads, 4); }},
      {"agent RSS start/end/max MB",
       [](const Figures& f) {
         return fmt::format("{:.1f}/{:.1f}/{:.1f}", f.rss_start_mb, f.rss_end_mb, f.rss_max_mb);
       }},
      {"agent RSS growth MB", [](const Figures& f) { return Fixed(f.rss_growth_mb, 1); }},
      {"agent threads max", [](const Figures& f) { return std::to_string(f.threads_max); }},
      // Its name and id are in the JSON line and the verdict: they do not fit a column.
      {"busiest agent thread, core share",
       [](const Figures& f) { return Fixed(f.busiest_thread_share, 2); }},
      {"stop_scan sent/acked/answered",
       [](const Figures& f) {
         return fmt::format("{}/{}/{}", f.stops_sent, f.stops_acked, f.stops_answered);
       }},
      {"stop_scan by fall-back timer",
       [](const Figures& f) { return std::to_string(f.stops_by_timer); }},
      {"stop_scan ack ms p50/max",
       [](const Figures& f) {
         return fmt::format("{:.1f}/{:.1f}", f.stop_ack_p50_ms, f.stop_ack_max_ms);
       }},
      {"all stop_scan acked/answered ms after the first sent",
       [](const Figures& f) {
         return fmt::format("{:.1f}/{:.1f}", f.stops_all_acked_ms, f.stops_all_answered_ms);
       }},
      {"stop_scan response ms p50/max",
       [](const Figures& f) {
         return fmt::format("{:.1f}/{:.1f}", f.stop_response_p50_ms, f.stop_response_max_ms);
       }},
      {"scanning s", [](const Figures& f) { return Fixed(f.scan_seconds, 1); }},
      {"\"scan\" updates/s", [](const Figures& f) { return Fixed(f.scan_updates_per_s, 1); }},
      {"bare unary calls/s", [](const Figures& f) { return Fixed(f.bare_calls_per_s, 1); }},
      {"updates/s over bare", [](const Figures& f) { return Fixed(f.updates_over_bare, 3); }},
      {"mean list entries", [](const Figures& f) { return Fixed(f.mean_list_entries, 1); }},
      {"bare calls/s at the mean list size",
       [](const Figures& f) { return Fixed(f.bare_list_calls_per_s, 1); }},
      {"updates/s over bare at that size",
       [](const Figures& f) { return Fixed(f.updates_over_bare_list, 3); }},
      {"that reference wall/CPU s",
       [](const Figures& f) {
         return fmt::format("{:.1f}/{:.2f}", f.bare_list_wall_s, f.bare_list_cpu_s);
       }},
      {"reads dropped by the agent (queue full)",
       [](const Figures& f) { return std::to_string(f.agent_dropped); }},
      {"queue-full bursts", [](const Figures& f) { return std::to_string(f.agent_drop_bursts); }},
      {"bench wall s", [](const Figures& f) { return Fixed(f.wall_s, 1); }},
      {"bench CPU s", [](const Figures& f) { return Fixed(f.bench_cpu_s, 2); }},
      {"simulator loops / CPU s / busiest core share",
       [](const Figures& f) {
         return fmt::format("{}/{:.2f}/{:.2f}", f.sim_loops, f.sim_cpu_s, f.sim_busiest_loop_share);
       }},
      {"largest Update KiB",
       [](const Figures& f) { return Fixed(static_cast<double>(f.max_update_bytes) / 1024, 1); }},
      {"lists out of order", [](const Figures& f) { return std::to_string(f.shorter_lists); }},
      {"lists before a window",
       [](const Figures& f) { return std::to_string(f.lists_before_window); }},
      {"lists with unexpected last EPC",
       [](const Figures& f) { return std::to_string(f.wrong_last); }},
      {"lists longer than sent", [](const Figures& f) { return std::to_string(f.over_delivered); }},
      {"\"Warning\" reader texts", [](const Figures& f) { return std::to_string(f.warnings); }},
      {"undecodable lists", [](const Figures& f) { return std::to_string(f.malformed); }},
      {"reader links restarted", [](const Figures& f) { return std::to_string(f.link_restarts); }},
      {"command streams", [](const Figures& f) { return std::to_string(f.streams); }},
      {"delivery drained", [](const Figures& f) { return std::string(f.drained ? "yes" : "no"); }},
      {"agent exit", [](const Figures& f) { return f.agent_exit; }},
      {"agent CPU us per read sent",
       [](const Figures& f) { return Fixed(f.agent_cpu_per_read_us, 2); }},
      {"inventory: EPCs sent/in list",
       [](const Figures& f) {
         // In the inventory modes f.delivered stands for the EPCs found in the lists, so it is set
         // against f.epcs_expected and not against the reads sent, which include repeated reads of
         // one tag.
         return f.unique ? fmt::format("{}/{}", f.epcs_expected, f.delivered) : std::string("-");
       }},
      {"inventory: repeated/unsent entries",
       [](const Figures& f) {
         return f.unique ? fmt::format("{}/{}", f.list_repeats, f.list_unexpected)
                         : std::string("-");
       }},
      {"presence: scripted tags",
       [](const Figures& f) { return f.presence ? std::to_string(f.field_tags) : "-"; }},
      {"presence: arrivals/expected",
       [](const Figures& f) {
         return f.presence ? fmt::format("{}/{}", f.arrivals, f.arrivals_expected)
                           : std::string("-");
       }},
      {"presence: arrivals missing/extra",
       [](const Figures& f) {
         return f.presence ? fmt::format("{}/{}", f.arrivals_missing, f.arrivals_extra)
                           : std::string("-");
       }},
      {"presence: departures/expected",
       [](const Figures& f) {
         return f.presence ? fmt::format("{}/{}", f.departures, f.departures_expected)
                           : std::string("-");
       }},
      {"presence: departures missing/extra",
       [](const Figures& f) {
         return f.presence ? fmt::format("{}/{}", f.departures_missing, f.departures_extra)
                           : std::string("-");
       }},
      {"departure late ms min/p50/max",
       [](const Figures& f) {
         // Without a departure there is no lateness to take a minimum or median of, so the cell
         // shows "-" even in a presence case.
         return f.presence && f.departures > 0
                    ? fmt::format("{:.0f}/{:.0f}/{:.0f}", f.depart_late_min_ms,
                                  f.depart_late_p50_ms, f.depart_late_max_ms)
                    : std::string("-");
       }},
      {"departures outside -1..100 ms late / at -1",
       [](const Figures& f) {
         // The bounds in the label are plain text. The counts come ready-made in the figures, so
         // changing the range they were counted with means changing this label and the verdict
         // text in Judge as well.
         return f.presence ? fmt::format("{}/{}", f.depart_late_out_of_range, f.depart_early_1ms)
                           : std::string("-");
       }},
      {"presence events/s",
       [](const Figures& f) { return f.presence ? Fixed(f.presence_events_per_s, 1) : "-"; }},
  };
}

// Takes its strings by value and moves them into the verdict, so the callers can pass freshly
// formatted text without a further copy. The target doubles as the JSON key of the verdict.
Verdict Check(std::string target, bool pass, std::string seen) {
  return {std::move(target), pass, std::move(seen)};
}

Verdict NoLoss(const Figures& f) {
  // Zero lost is not enough: a case that sent and delivered nothing has lost nothing either, and
  // the test on f.delivered makes it fail.
  return Check("0 lost", f.delivered > 0 && f.lost == 0,
               fmt::format("{} lost of {}", f.lost, f.sent));
}

// The readers cases: every reader at work, nothing lost, stops that do not queue behind each
// other, threads and memory that do not grow with the readers.
void JudgeReaders(const Figures& f, std::vector<Verdict>& verdicts, double rss_limit_mb = 200) {
  // Equality with f.readers is asked of both counts, so a single reader that started but delivered
  // nothing fails the case.
  verdicts.push_back(
      Check("every reader started and delivered",
            f.readers_started == f.readers && f.readers_delivered == f.readers,
            fmt::format("{}/{} of {}", f.readers_started, f.readers_delivered, f.readers)));
  verdicts.push_back(NoLoss(f));
  // Two conditions work together: the number of acks must equal the number of readers, and the
  // last of them must come within the limit. The time alone would say nothing about stops that
  // were never acked. It runs from the first stop sent to the last ack, so stops handled one after
  // the other add up: 100 stops at 20 ms each would take 2000 ms and fail, though each is fast by
  // itself.
  verdicts.push_back(Check("every mid-window stop_scan acked within 1 s of the first sent",
                           f.stops_acked == f.readers && f.stops_all_acked_ms <= 1000,
                           fmt::format("{} acked, the last {:.1f} ms after the first sent",
                                       f.stops_acked, f.stops_all_acked_ms)));
  // The limit is the same for every number of readers, so a thread per reader would break it as
  // soon as there are more than 32 readers.
  verdicts.push_back(Check(fmt::format("threads <= {}", kThreadLimit),
                           f.threads_max <= kThreadLimit, std::to_string(f.threads_max)));
  // The limit is put into the target text, so the 300 MB case gets a label and JSON key of its
  // own. The largest sample is judged, not the one at the end, so a short peak counts too.
  verdicts.push_back(Check(fmt::format("RSS <= {:.0f} MB", rss_limit_mb),
                           f.rss_max_mb <= rss_limit_mb, Fixed(f.rss_max_mb, 1) + " MB max"));
}

// Inventory lists: every EPC sent is in its window's list, once.
Verdict UniqueNoLoss(const Figures& f) {
  // The three counts cover different failures: f.lost an EPC left out, f.list_repeats one entered
  // twice, f.list_unexpected one that was not sent. The test on f.epcs_expected keeps a case with
  // nothing to list from passing.
  return Check("every EPC sent in its window's list, once",
               f.epcs_expected > 0 && f.lost == 0 && f.list_repeats == 0 && f.list_unexpected == 0,
               fmt::format("{} of {} EPCs listed, {} repeated, {} never sent", f.delivered,
                           f.epcs_expected, f.list_repeats, f.list_unexpected));
}

Verdict ArrivalsOnce(const Figures& f) {
  // Missing and extra are tested apart because the totals can hide an error: with A and B
  // expected, two arrivals of A give 2 of 2, yet 1 is missing and 1 is extra.
  return Check("every arrival exactly once",
               f.arrivals_expected > 0 && f.arrivals_missing == 0 && f.arrivals_extra == 0,
               fmt::format("{} of {}, {} missing, {} extra", f.arrivals, f.arrivals_expected,
                           f.arrivals_missing, f.arrivals_extra));
}

// Agent CPU per 1000 reads at least `times` less than the reference case's.
Verdict CpuLessThan(const CasePlan& plan, const Figures& f, const Figures* reference,
                    double times) {
  // The reference is the dividend, so a higher ratio is better: 0.004 s against 0.001 s is 4,
  // which meets a factor of 3 but not one of 10. Without a reference, or with no CPU measured for
  // this case, the ratio is 0 and the verdict fails, since the factors asked for are above 0.
  const double ratio = reference != nullptr && f.agent_cpu_per_1000_reads > 0
                           ? reference->agent_cpu_per_1000_reads / f.agent_cpu_per_1000_reads
                           : 0;
  // The factor is printed without decimals, so a factor such as 2.5 would be judged exactly but
  // shown rounded in the label.
  return Check(
      fmt::format("agent CPU per 1000 reads >= {:.0f} x less than {}", times, plan.reference),
      ratio >= times,
      reference == nullptr
          ? plan.reference + " did not run"
          : fmt::format("{:.1f} x less: {:.5f} s against {:.4f} s", ratio,
                        f.agent_cpu_per_1000_reads, reference->agent_cpu_per_1000_reads));
}

Verdict Growth(const Figures& f) {
  // Only growth is limited here. Memory that shrank gives a negative figure and passes.
  return Check("RSS growth after the first window <= 20 MB", f.rss_growth_mb <= 20,
               Fixed(f.rss_growth_mb, 1) + " MB");
}

// What the presence events cost beyond reading: the case's agent CPU less its reads at the
// reference's cost per read, over its arrivals and departures.
double CpuPerEventBeyondReads(const Figures& f, const Figures& reference) {
  const auto events = static_cast<double>(f.arrivals + f.departures);
  if (events == 0) return 0;
  // With 2 s of agent CPU, 100000 reads at 10 us and 500 events, the reads account for 1000000 us
  // and the other 1000000 us make 2000 us per event. The result is negative when this case reads
  // more cheaply than the reference did. It appears only in the text of a verdict and decides
  // nothing.
  const double reads_us = static_cast<double>(f.sent) * reference.agent_cpu_per_read_us;
  return (f.agent_cpu_s * 1e6 - reads_us) / events;
}

}  // namespace

// The pointer leads into the vector passed in, so it holds only until that vector grows or goes
// away; main uses it within the same statement. In main's loop the vector has just the cases run
// so far, so a reference has to run before the cases that name it for the JSON line to carry the
// comparison. PrintTable passes the full vector and finds it in either order.
const Figures* ReferenceOf(const std::vector<Figures>& figures, const CasePlan& plan) {
  if (plan.reference.empty()) return nullptr;
  for (const Figures& f : figures) {
    if (f.name == plan.reference && f.error.empty()) return &f;
  }
  return nullptr;
}

// Gives the verdicts in the order they are printed. A case with an error gets none, not even
// failed ones, because its figures measure nothing. A failed verdict does not change the exit code
// of the program: main looks only at the error of a case.
std::vector<Verdict> Judge(const CasePlan& plan, const Figures& f, const Figures* reference) {
  std::vector<Verdict> verdicts;
  if (!f.error.empty()) return verdicts;
  // A new kind of target needs a branch here. Without one its cases would get just the exit
  // verdict that is added after the switch.
  switch (plan.targets) {
    case Targets::Rate1000:
      verdicts.push_back(NoLoss(f));
      // The test on f.delivered keeps a case without deliveries from passing on a latency that was
      // never measured.
      verdicts.push_back(
          Check("p99 <= 50 ms", f.delivered > 0 && f.p99_ms <= 50, Fixed(f.p99_ms, 1) + " ms"));
      verdicts.push_back(Growth(f));
      break;
    case Targets::SlowGateway:
      verdicts.push_back(NoLoss(f));
      verdicts.push_back(Growth(f));
      // Comparing acked with sent would hold for 0 and 0, so at least one stop must have been
      // sent. The slowest ack is judged, not the median, and each one counts from its own stop,
      // unlike the check in JudgeReaders.
      verdicts.push_back(
          Check("stop_scan acked within 1 s",
                f.stops_acked == f.stops_sent && f.stops_sent > 0 && f.stop_ack_max_ms <= 1000,
                Fixed(f.stop_ack_max_ms, 1) + " ms"));
      // Judged apart from the ack because the agent's answer is a message of its own: a stop can
      // be acked in time and answered late or not at all.
      verdicts.push_back(Check(
          "stop_scan response within 1 s",
          f.stops_answered == f.stops_sent && f.stops_sent > 0 && f.stop_response_max_ms <= 1000,
          Fixed(f.stop_response_max_ms, 1) + " ms"));
      break;
    case Targets::Readers100:
      JudgeReaders(f, verdicts);
      break;
    case Targets::Readers100x1000:
      JudgeReaders(f, verdicts);
      // 0.004 s per 1000 reads is 4 us per read. With nothing sent the cost figure has no meaning,
      // hence the test on f.sent.
      verdicts.push_back(Check("agent CPU <= 0.004 s per 1000 reads",
                               f.sent > 0 && f.agent_cpu_per_1000_reads <= 0.004,
                               Fixed(f.agent_cpu_per_1000_reads, 4) + " s"));
      break;
    case Targets::Readers400x1000:
      // Replaces the default memory limit of 200 MB; the thread limit and the stop limit stay the
      // same as for fewer readers.
      JudgeReaders(f, verdicts, 300);
      // The pacing interval plus 150 ms.
      verdicts.push_back(Check(fmt::format("p99 <= {} ms", plan.report_interval_ms + 150),
                               f.delivered > 0 && f.p99_ms <= plan.report_interval_ms + 150,
                               Fixed(f.p99_ms, 1) + " ms"));
      // Busiest returns an empty name and a share of 0 when it had no time span or no threads to
      // compare. The share alone would then pass, so the name is tested too. The limit is on one
      // thread, since one that fills its core holds up its work however idle the others are.
      verdicts.push_back(Check("busiest agent thread <= 0.8 of a core",
                               !f.busiest_thread.empty() && f.busiest_thread_share <= 0.8,
                               fmt::format("{} {:.2f}", f.busiest_thread, f.busiest_thread_share)));
      break;
    case Targets::Records:
      JudgeReaders(f, verdicts);
      verdicts.push_back(CpuLessThan(plan, f, reference, 3));
      break;
    case Targets::Paced:
      verdicts.push_back(NoLoss(f));
      // A case that sent no update would meet any upper limit, so at least one is required.
      verdicts.push_back(Check("\"scan\" updates/s <= 11",
                               f.scan_updates > 0 && f.scan_updates_per_s <= 11,
                               Fixed(f.scan_updates_per_s, 1) + "/s"));
      verdicts.push_back(CpuLessThan(plan, f, reference, 10));
      break;
    case Targets::UniqueLong:
      verdicts.push_back(UniqueNoLoss(f));
      // One update per EPC that joins, fewer when a list waiting behind the one in flight is
      // replaced by a newer list of the window: the 30 EPCs join within the first 30 ms.
      verdicts.push_back(Check(
          fmt::format("\"scan\" updates 1..{} (one per EPC joining, or fewer)", plan.tag_count),
          f.scan_updates > 0 && f.scan_updates <= static_cast<std::uint64_t>(plan.tag_count),
          std::to_string(f.scan_updates)));
      // The limit itself fails: 2047 bytes pass, 2048 do not. It checks that the list is bounded
      // by the number of tags and does not grow with the reads.
      verdicts.push_back(Check("largest Update < 2 KiB", f.max_update_bytes < 2048,
                               std::to_string(f.max_update_bytes) + " bytes"));
      verdicts.push_back(CpuLessThan(plan, f, reference, 20));
      break;
    case Targets::Presence:
      verdicts.push_back(UniqueNoLoss(f));
      verdicts.push_back(ArrivalsOnce(f));
      // As with arrivals, both directions are counted, so a departure reported twice cannot make
      // up for one that never came.
      verdicts.push_back(
          Check("every departure exactly once",
                f.departures_expected > 0 && f.departures_missing == 0 && f.departures_extra == 0,
                fmt::format("{} of {}, {} missing, {} extra", f.departures, f.departures_expected,
                            f.departures_missing, f.departures_extra)));
      // CheckPresence leaves a lateness of -1 ms out of the out-of-range count and tallies it
      // separately, so such departures are shown in the text without failing the verdict. The
      // minimum, median and maximum are there to explain a failure.
      verdicts.push_back(
          Check("each departure 0..100 ms after last_seen + depart_after (-1 ms: whole-ms clocks)",
                f.departures > 0 && f.depart_late_out_of_range == 0,
                fmt::format("{} outside, {} at -1 ms; min/p50/max {:.0f}/{:.0f}/{:.0f} ms",
                            f.depart_late_out_of_range, f.depart_early_1ms, f.depart_late_min_ms,
                            f.depart_late_p50_ms, f.depart_late_max_ms)));
      {
        // This ratio is the other way round from the one in CpuLessThan: the case is divided by
        // its reference, so lower is better. 3 us against 2 us gives 1.5 and just passes.
        const double ratio = reference != nullptr && reference->agent_cpu_per_read_us > 0
                                 ? f.agent_cpu_per_read_us / reference->agent_cpu_per_read_us
                                 : 0;
        // A missing reference leaves the ratio at 0, which is below the limit, so the pointer has
        // to be tested as well. The text dereferences the pointer only in the branch where it is
        // not null.
        verdicts.push_back(Check(
            "agent CPU per read <= 1.5 x " + plan.reference, reference != nullptr && ratio <= 1.5,
            reference == nullptr
                ? plan.reference + " did not run"
                : fmt::format("{:.2f} x: {:.2f} us against {:.2f} us; {:.0f} us of agent CPU "
                              "per event beyond the reads",
                              ratio, f.agent_cpu_per_read_us, reference->agent_cpu_per_read_us,
                              CpuPerEventBeyondReads(f, *reference))));
      }
      break;
    case Targets::PresenceReference:
      verdicts.push_back(UniqueNoLoss(f));
      verdicts.push_back(ArrivalsOnce(f));
      // The arrivals checked just before give this its meaning: the tags were seen, so a count of
      // 0 shows that none was reported gone while it stayed.
      verdicts.push_back(
          Check("no departure (the tags stay)", f.departures == 0, std::to_string(f.departures)));
      break;
    case Targets::Fastest:
      // The same target against both references, side by side: tiny calls, and calls carrying
      // a list as long as the agent's lists were on average.
      verdicts.push_back(Check("\"scan\" updates/s >= 0.5 x bare unary rate (tiny calls)",
                               f.bare_calls_per_s > 0 && f.updates_over_bare >= 0.5,
                               fmt::format("{:.1f}/s = {:.3f} x {:.1f}/s", f.scan_updates_per_s,
                                           f.updates_over_bare, f.bare_calls_per_s)));
      // The tiny calls measure the cost of a call alone, this one also the cost of its payload. A
      // bare rate of 0 means the comparison was not measured, and the verdict fails. 400 updates/s
      // against 1000 bare calls/s is 0.4 and fails, 500 is 0.5 and passes.
      verdicts.push_back(Check(
          "\"scan\" updates/s >= 0.5 x bare unary rate (same list size)",
          f.bare_list_calls_per_s > 0 && f.updates_over_bare_list >= 0.5,
          fmt::format("{:.1f}/s = {:.3f} x {:.1f}/s with {:.0f} entries", f.scan_updates_per_s,
                      f.updates_over_bare_list, f.bare_list_calls_per_s, f.mean_list_entries)));
      break;
  }
  // Added after the switch, so every case that ran is held to it whatever its targets are.
  verdicts.push_back(Check("agent exits 0 on SIGTERM", f.agent_exit_clean, f.agent_exit));
  return verdicts;
}

// Plans and figures are matched by position, so both must be in the same order and there must be a
// plan for each entry of figures. main keeps to this by adding one result per plan, failed cases
// included.
void PrintTable(std::ostream& out, const std::vector<CasePlan>& plans,
                const std::vector<Figures>& figures) {
  // Both widths are minimums. A longer label or cell is printed whole and pushes the rest of its
  // line to the right.
  constexpr int kLabel = 42;
  constexpr int kColumn = 20;
  out << fmt::format("{:<{}}", "figure", kLabel);
  for (const Figures& f : figures)
    out << fmt::format("{:>{}}", f.name, kColumn);
  out << '\n';
  for (const Row& row : Rows()) {
    out << fmt::format("{:<{}}", row.label, kLabel);
    // A failed case keeps its column, filled with "-", so that the columns after it stay under
    // their names.
    for (const Figures& f : figures)
      out << fmt::format("{:>{}}", f.error.empty() ? row.cell(f) : "-", kColumn);
    out << '\n';
  }
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const Figures& f = figures[i];
    out << '\n' << f.name << ":\n";
    if (!f.error.empty()) out << "  could not run: " << f.error << '\n';
    // The full vector is searched for the reference, and a failed case adds no lines here because
    // Judge returns an empty list for it.
    for (const Verdict& verdict : Judge(plans[i], f, ReferenceOf(figures, plans[i]))) {
      out << fmt::format("  {}  {} ({})\n", verdict.pass ? "PASS" : "FAIL", verdict.target,
                         verdict.seen);
    }
    if (!f.triggers.empty()) {
      std::string text;
      // The separator goes in front of every entry but the first, told by the text still being
      // empty: calls of 3 and 5 for names a and b give "a 3, b 5".
      for (const auto& [name, calls] : f.triggers)
        text += fmt::format("{}{} {}", text.empty() ? "" : ", ", name, calls);
      out << "  event triggers: " << text << '\n';
    }
    for (const std::string& text : f.notes)
      out << "  note: " << text << '\n';
  }
}

// Writes one case as a single line, so output cut short still holds a complete record for each
// case printed before. Settings come from the plan and measurements from the figures, so a line
// can be read without the program's configuration.
void PrintJson(std::ostream& out, const CasePlan& plan, const Figures& f,
               const Figures* reference) {
  // The ordered type keeps the keys in the order written here. The braces become an object because
  // each element is a pair that starts with a string; one element of another form would turn the
  // whole into an array. Numbers go in unrounded, unlike in the table. A failed case has the same
  // keys, so a reader of the lines must look at "error" before using the figures.
  nlohmann::ordered_json line = {
      {"case", f.name},
      {"error", f.error},
      {"readers", f.readers},
      {"rate", plan.rate},
      {"active_ms", plan.active.count()},
      {"idle_ms", plan.idle.count()},
      {"duration_ms", plan.duration.count()},
      {"sent", f.sent},
      {"delivered", f.delivered},
      {"lost", f.lost},
      {"scan_updates", f.scan_updates},
      {"p50_ms", f.p50_ms},
      {"p99_ms", f.p99_ms},
      {"max_ms", f.max_ms},
      {"reader_searches", f.reader_searches},
      {"gateway_windows", f.gateway_windows},
      {"readers_started", f.readers_started},
      {"readers_delivered", f.readers_delivered},
      {"agent_cpu_s", f.agent_cpu_s},
      {"agent_cpu_s_per_1000_reads", f.agent_cpu_per_1000_reads},
      {"rss_start_mb", f.rss_start_mb},
      {"rss_end_mb", f.rss_end_mb},
      {"rss_max_mb", f.rss_max_mb},
      {"rss_growth_mb", f.rss_growth_mb},
      {"threads_max", f.threads_max},
      {"busiest_thread", f.busiest_thread},
      {"busiest_thread_core_share", f.busiest_thread_share},
      {"sim_loops", f.sim_loops},
      {"sim_cpu_s", f.sim_cpu_s},
      {"sim_busiest_loop_core_share", f.sim_busiest_loop_share},
      {"stops_sent", f.stops_sent},
      {"stops_by_timer", f.stops_by_timer},
      {"stops_acked", f.stops_acked},
      {"stops_answered", f.stops_answered},
      {"stop_ack_p50_ms", f.stop_ack_p50_ms},
      {"stop_ack_max_ms", f.stop_ack_max_ms},
      {"stop_response_p50_ms", f.stop_response_p50_ms},
      {"stop_response_max_ms", f.stop_response_max_ms},
      {"stops_all_acked_ms", f.stops_all_acked_ms},
      {"stops_all_answered_ms", f.stops_all_answered_ms},
      {"report_interval_ms", plan.report_interval_ms},
      {"scan_seconds", f.scan_seconds},
      {"scan_updates_per_s", f.scan_updates_per_s},
      {"bare_calls_per_s", f.bare_calls_per_s},
      {"updates_over_bare", f.updates_over_bare},
      {"mean_list_entries", f.mean_list_entries},
      {"bare_list_calls_per_s", f.bare_list_calls_per_s},
      {"updates_over_bare_list", f.updates_over_bare_list},
      {"bare_list_wall_s", f.bare_list_wall_s},
      {"bare_list_cpu_s", f.bare_list_cpu_s},
      {"agent_dropped_reads", f.agent_dropped},
      {"agent_drop_bursts", f.agent_drop_bursts},
      {"bench_wall_s", f.wall_s},
      {"bench_cpu_s", f.bench_cpu_s},
      {"max_update_bytes", f.max_update_bytes},
      {"lists_out_of_order", f.shorter_lists},
      {"lists_before_window", f.lists_before_window},
      {"lists_wrong_last", f.wrong_last},
      {"lists_longer_than_sent", f.over_delivered},
      {"warnings", f.warnings},
      {"malformed", f.malformed},
      {"link_restarts", f.link_restarts},
      {"streams", f.streams},
      {"drained", f.drained},
      {"agent_exit", f.agent_exit},
      {"scan_report", plan.scan_report},
      {"depart_after_ms", plan.depart_after_ms},
      {"agent_cpu_us_per_read", f.agent_cpu_per_read_us},
      {"epcs_expected", f.epcs_expected},
      {"list_repeats", f.list_repeats},
      {"list_unexpected", f.list_unexpected},
      {"field_tags", f.field_tags},
      {"arrivals", f.arrivals},
      {"arrivals_expected", f.arrivals_expected},
      {"arrivals_missing", f.arrivals_missing},
      {"arrivals_extra", f.arrivals_extra},
      {"departures", f.departures},
      {"departures_expected", f.departures_expected},
      {"departures_missing", f.departures_missing},
      {"departures_extra", f.departures_extra},
      {"depart_late_min_ms", f.depart_late_min_ms},
      {"depart_late_p50_ms", f.depart_late_p50_ms},
      {"depart_late_max_ms", f.depart_late_max_ms},
      {"depart_late_out_of_range", f.depart_late_out_of_range},
      {"depart_early_1ms", f.depart_early_1ms},
      {"presence_events_per_s", f.presence_events_per_s},
      {"unreadable_triggers", f.unreadable_triggers},
      {"triggers", f.triggers},
      {"notes", f.notes},
  };
  // Created as an object outright, so a case without verdicts gives {} and not null.
  nlohmann::ordered_json targets = nlohmann::ordered_json::object();
  // The target text is the key, so two verdicts of a case with the same text would leave only the
  // later one. Texts that contain a limit or the name of a reference change their key when that
  // changes.
  for (const Verdict& verdict : Judge(plan, f, reference))
    targets[verdict.target] = verdict.pass;
  line["targets"] = targets;
  // Without an indent argument dump puts no line breaks in, and those inside strings are escaped,
  // so the newline here is the only one.
  out << line.dump() << '\n';
}

}  // namespace rfid_agent::bench
