#include "e2e/case_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "common/unique_fd.h"
#include "e2e/agent_log.h"
#include "e2e/agent_process.h"
#include "e2e/bare_rate.h"
#include "e2e/commands.h"
#include "e2e/field_script_text.h"
#include "e2e/gateway_double.h"
#include "e2e/gateway_log.h"
#include "e2e/inventory_checks.h"
#include "e2e/process_probe.h"
#include "e2e/reference_update.h"
#include "e2e/send_log.h"
#include "e2e/stop_plan.h"
#include "reader_sim/reader_sim.h"
#include "reader_sim/sim_loop.h"

namespace rfid_agent::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kReaderPort = 9000;
constexpr std::uint64_t kFirstThing = 1001;
constexpr Millis kSamplePeriod{200};
constexpr Millis kGreetingLimit{20'000};
// Connecting a reader takes a few requests; the agent connects them one after another.
constexpr Millis kStartLimit{20'000};
constexpr Millis kStartPerReader{200};
// A stop that the planned moment did not trigger is sent this long after the planned moment.
constexpr Millis kStopGrace{5'000};
constexpr Millis kAnswerLimit{15'000};
constexpr Millis kQuietFor{1'000};
constexpr Millis kDrainLimit{15'000};
constexpr Millis kTerminateLimit{20'000};
constexpr Millis kPoll{5};
// How late a departure may go out after it fell due.
constexpr Millis kDepartTolerance{100};

// Readers on consecutive loopback addresses, 254 to a block: 127.0.0.1 .. 127.0.0.254, then
// 127.0.1.1 and on.
std::string ReaderAddress(int n) {
  return "127.0." + std::to_string((n - 1) / 254) + "." + std::to_string((n - 1) % 254 + 1);
}

// The simulated readers' event loops: enough that none of them limits a case (one link at 1000
// frames/s costs a loop a few per cent of a core), few enough not to crowd the machine.
constexpr int kReadersPerLoop = 50;
constexpr int kMostLoops = 8;
int SimLoops(int readers) {
  return std::clamp((readers + kReadersPerLoop - 1) / kReadersPerLoop, 1, kMostLoops);
}

double LoopsCpuSeconds(const std::vector<std::shared_ptr<reader_sim::SimLoop>>& loops,
                       std::vector<double>* each = nullptr) {
  double total = 0;
  for (const auto& loop : loops) {
    const double seconds = std::chrono::duration<double>(loop->CpuTime()).count();
    total += seconds;
    if (each != nullptr) each->push_back(seconds);
  }
  return total;
}

// Whether a simulated reader can listen at the address; an explanation when it cannot.
std::string CheckPortFree(const std::string& address) {
  const common::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::string("cannot open a socket: ") + std::strerror(errno);
  const int on = 1;
  ::setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(kReaderPort);
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  if (::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return {};
  const int failure = errno;
  return "port " + std::to_string(kReaderPort) + " on " + address + " is not free (" +
         std::strerror(failure) +
         "); another reader simulator, the demo or a test may be listening there: stop it and "
         "run again";
}

double Megabytes(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

class Case {
 public:
  Case(const CasePlan& plan, const RunSettings& settings)
      : plan_(plan), settings_(settings), send_log_(static_cast<std::size_t>(plan.readers)) {
    figures_.name = plan.name;
    for (int i = 0; i < plan.readers; ++i)
      things_.push_back(kFirstThing + static_cast<std::uint64_t>(i));
  }
  Case(const Case&) = delete;
  Case& operator=(const Case&) = delete;
  ~Case() { tearDown(); }

  Figures Run() {
    const TimePoint wall_start = Clock::now();
    const double cpu_start = SelfCpuSeconds();
    if (setUp()) {
      drive();
      measureEnd();
      figures_.agent_exit = agent_->Terminate(kTerminateLimit);
      figures_.agent_exit_clean = agent_->ExitedCleanly();
      countAgentDrops();
      measureListReference();
      tearDown();
      compute();
    } else {
      tearDown();
    }
    figures_.wall_s = ToSeconds(Clock::now() - wall_start);
    figures_.bench_cpu_s = SelfCpuSeconds() - cpu_start;
    return figures_;
  }

 private:
  // Readers, gateway, reference rate, agent, greeting; false (with figures_.error) on failure.
  bool setUp() {
    if (!startReaders() || !startGateway()) return false;
    const BareRate bare = MeasureBareRate(port_, plan_.bare_duration, SmallUpdate());
    figures_.bare_calls_per_s = bare.PerSecond();
    if (bare.failed > 0) note(std::to_string(bare.failed) + " bare calls failed");
    if (!startAgent()) return false;
    if (!gateway_->WaitForGreeting(kGreetingLimit)) {
      return fail("the agent did not open the command stream within 20 s (" +
                  (agent_->Running() ? std::string("still running") : *agent_->Ended()) + "; see " +
                  logPath() + ")");
    }
    return true;
  }

  bool startReaders() {
    for (int n = 1; n <= plan_.readers; ++n) {
      if (std::string busy = CheckPortFree(ReaderAddress(n)); !busy.empty()) return fail(busy);
    }
    std::optional<std::vector<reader_sim::FieldChange>> script;
    if (plan_.field) {
      common::Result<std::vector<reader_sim::FieldChange>> parsed =
          reader_sim::ParseFieldScript(FieldScriptText(*plan_.field));
      if (!parsed.ok()) return fail("the generated field script: " + parsed.error().Message());
      script = std::move(parsed).value();
      script_epcs_ = FieldEpcs(*plan_.field);
    }
    for (int i = 0; i < SimLoops(plan_.readers); ++i)
      loops_.push_back(std::make_shared<reader_sim::SimLoop>());
    for (int n = 1; n <= plan_.readers; ++n) {
      reader_sim::Options options;
      options.address = ReaderAddress(n);
      options.port = kReaderPort;
      options.tag_count = plan_.tag_count;
      options.rate = plan_.rate;
      options.field = script;
      const std::size_t reader = static_cast<std::size_t>(n - 1);
      options.on_tags_queued = [this, reader](std::uint64_t search, std::uint64_t queued,
                                              TimePoint when) {
        send_log_.Record(reader, search, queued, when);
      };
      // Each reader its own seed, as reader-sim's fleets have, so that readers differ.
      options.seed = static_cast<std::uint32_t>(n);
      auto sim = std::make_unique<reader_sim::ReaderSim>(std::move(options),
                                                         loops_[reader % loops_.size()]);
      // The script's time zero is a little later, in Start.
      if (n == 1) script_zero_ = Clock::now();
      if (const common::Error error = sim->Start()) {
        return fail("reader simulator " + ReaderAddress(n) + ": " + error.Message());
      }
      // A static field is sent in turn, which the gateway log checks each list's last entry
      // against; a scripted one is not.
      std::vector<std::string> epcs;
      if (!plan_.field) {
        for (const reader_sim::SimTag& tag : sim->Reader().Tags())
          epcs.push_back(tag.EpcText());
      }
      epcs_.push_back(std::move(epcs));
      sims_.push_back(std::move(sim));
    }
    return true;
  }

  bool startGateway() {
    gateway_log_ = std::make_unique<GatewayLog>(things_, epcs_);
    if (unique()) gateway_log_->KeepListEntries();
    if (plan_.scan_report == "records") gateway_log_->CountRecordReads();
    if (plan_.stop == StopAt::IdleGap) {
      const auto last = static_cast<std::uint64_t>(plan_.CountedWindows());
      gateway_log_->SetIdleHook([this, last](std::size_t thing, std::uint64_t idles) {
        if (idles == last) stops_->Stop(thing, false);
      });
    }
    GatewayDoubleOptions options;
    options.unary_delay = plan_.unary_delay;
    options.delay_workers = plan_.gateway_workers;
    gateway_ = std::make_unique<GatewayDouble>(options, *gateway_log_);
    stops_ = std::make_unique<StopPlan>(*gateway_, things_);
    const std::optional<int> port = gateway_->Start();
    if (!port) return fail("the gateway double cannot listen on 127.0.0.1");
    port_ = *port;
    return true;
  }

  bool startAgent() {
    std::error_code ignored;
    std::filesystem::create_directories(settings_.log_dir, ignored);
    std::string error;
    agent_ = AgentProcess::Start(settings_.agent_binary, "bench-agent", port_, logPath(),
                                 settings_.agent_cpus, error);
    if (!agent_) return fail(error);
    sampler_ = std::make_unique<ProcessSampler>(agent_->Pid(), kSamplePeriod);
    return true;
  }

  // Configures the readers, starts their scans, stops them as the case says.
  void drive() {
    if (!configure()) return;
    waitScansStarted();
    stopScans();
    waitAnswers();
    drain();
  }

  bool configure() {
    std::vector<gateway::AgentCommand> commands;
    for (std::size_t i = 0; i < things_.size(); ++i) {
      commands.push_back(ThingCommand(things_[i]));
      commands.push_back(
          ConfigCommand(things_[i], ReaderAddress(static_cast<int>(i) + 1),
                        {plan_.report_interval_ms, plan_.scan_report, plan_.depart_after_ms}));
    }
    commands.push_back(ReadyCommand());
    for (const std::uint64_t thing : things_) {
      commands.push_back(ActionCommand(thing, "connect", "connect-" + std::to_string(thing)));
      commands.push_back(ActionCommand(thing, "continuous_scan", "scan-" + std::to_string(thing),
                                       plan_.active.count(), plan_.idle.count()));
    }
    for (const gateway::AgentCommand& command : commands) {
      if (!gateway_->Send(command)) return fail("the command stream closed while configuring");
    }
    return true;
  }

  // Until every reader has reported its first window; the CPU count starts then.
  void waitScansStarted() {
    const TimePoint limit = Clock::now() + kStartLimit + kStartPerReader * plan_.readers;
    waitFor(limit, [this] { return gateway_log_->ThingsWithWindows(1) == things_.size(); });
    const std::size_t started = gateway_log_->ThingsWithWindows(1);
    if (started < things_.size()) {
      note("only " + std::to_string(started) + " of " + std::to_string(things_.size()) +
           " readers reported a window within the start limit");
    }
    scans_started_ = Clock::now();
    if (const auto sample = ProbeProcess(agent_->Pid())) start_cpu_ = sample->cpu_seconds;
    start_threads_ = ProbeThreads(agent_->Pid());
    start_sim_cpu_ = LoopsCpuSeconds(loops_, &start_loop_cpu_);
  }

  // The memory baseline, once every started reader has ended its first window (or a stop was
  // sent before that).
  void takeBaseline() {
    first_windows_done_ = Clock::now();
    if (const auto sample = ProbeProcess(agent_->Pid())) {
      figures_.rss_start_mb = Megabytes(sample->rss_bytes);
    }
    if (gateway_log_->ThingsWithIdles(1) < gateway_log_->ThingsWithWindows(1)) {
      note("memory baseline taken before every reader had ended its first window");
    }
  }

  // Sends every stop: at the planned moment (the idle hook, or mid-window here), or by a
  // fall-back timer when the planned moment never shows.
  void stopScans() {
    const int windows = plan_.CountedWindows();
    const Clock::duration cycle = plan_.active + plan_.idle;
    const TimePoint hard_limit = scans_started_ + 2 * plan_.duration + 30s;
    const std::size_t started = gateway_log_->ThingsWithWindows(1);
    bool baseline = false;
    while (stops_->SentCount() < things_.size() && agentAlive() && Clock::now() < hard_limit) {
      if (!baseline && (gateway_log_->ThingsWithIdles(1) >= started || stops_->SentCount() > 0)) {
        takeBaseline();
        baseline = true;
      }
      const TimePoint now = Clock::now();
      // All at once, as soon as the first reader is in the middle of its window: the others'
      // windows run at the same time, give or take their start-up.
      if (plan_.stop == StopAt::AllMidWindow &&
          now >= scans_started_ + plan_.duration - plan_.active / 2 && pastWindowMiddle(0, now)) {
        for (std::size_t i = 0; i < things_.size(); ++i)
          stops_->Stop(i, false);
        break;
      }
      for (std::size_t i = 0; i < things_.size(); ++i) {
        if (stops_->Sent(i)) continue;
        if (plan_.stop == StopAt::MidWindow &&
            now >= scans_started_ + plan_.duration - plan_.active / 2 && pastWindowMiddle(i, now)) {
          stops_->Stop(i, false);
          continue;
        }
        const TimePoint base = gateway_log_->FirstWindow(i).value_or(scans_started_);
        if (now >= base + windows * cycle + plan_.active + kStopGrace) stops_->Stop(i, true);
      }
      // Mid-window stops are timed by polling, finely; idle-gap stops come from the hook.
      if (plan_.stop != StopAt::IdleGap) {
        std::this_thread::sleep_for(kPoll);
      } else {
        gateway_log_->WaitForChange(50ms);
      }
    }
    if (!baseline) takeBaseline();
    for (std::size_t i = 0; i < things_.size(); ++i)
      stops_->Stop(i, true);  // whatever is left, so the agent always gets its stops
    scans_ended_ = scans_started_;
    for (const StopRecord& record : stops_->Records()) {
      if (record.sent) scans_ended_ = std::max(scans_ended_, record.when);
    }
  }

  // Whether the reader is past the middle of its latest search and that window is still open:
  // the reader still streams it (its last batch is recent), or, when the agent reads too
  // slowly for the reader to queue more, the agent has not reported the window's end. Polled
  // from half a window before the case's end, this is the middle of the window running then;
  // when the agent keeps a window open far beyond its length, it is at once.
  bool pastWindowMiddle(std::size_t reader, TimePoint now) const {
    const std::optional<SendLog::Latest> latest = send_log_.LatestSearch(reader);
    if (!latest || now < latest->start + plan_.active / 2) return false;
    const bool streaming = send_log_.LastBatch(reader).value_or(TimePoint{}) >= now - 20ms;
    return streaming || gateway_log_->Idles(reader) < latest->search;
  }

  // Until every stop has its acknowledgement and its action response.
  void waitAnswers() {
    const TimePoint limit = Clock::now() + kAnswerLimit;
    waitFor(limit, [this] {
      for (const StopRecord& record : stops_->Records()) {
        if (!record.sent) continue;
        if (!gateway_log_->Ack(record.command) || !gateway_log_->Action(record.action_id)) {
          return false;
        }
      }
      return true;
    });
  }

  // Until every reader reported "Inactive" after its stop and no list has come for a while.
  void drain() {
    const TimePoint limit = Clock::now() + kDrainLimit;
    figures_.drained = waitFor(limit, [this] {
      const std::vector<StopRecord> records = stops_->Records();
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].sent && !gateway_log_->InactiveSince(i, records[i].when)) return false;
      }
      const std::optional<TimePoint> last = gateway_log_->LastScan();
      return !last || Clock::now() - *last >= kQuietFor;
    });
    if (!figures_.drained) note("deliveries still arriving 15 s after the stops were answered");
  }

  void measureEnd() {
    const ThreadTimes end_threads = ProbeThreads(agent_->Pid());
    const BusiestThread busiest = Busiest(start_threads_, end_threads);
    figures_.busiest_thread = busiest.name;
    figures_.busiest_thread_share = busiest.core_share;
    std::vector<double> loop_cpu;
    figures_.sim_loops = static_cast<int>(loops_.size());
    figures_.sim_cpu_s = LoopsCpuSeconds(loops_, &loop_cpu) - start_sim_cpu_;
    const double wall = ToSeconds(end_threads.when - start_threads_.when);
    for (std::size_t i = 0; i < loop_cpu.size() && i < start_loop_cpu_.size() && wall > 0; ++i) {
      figures_.sim_busiest_loop_share =
          std::max(figures_.sim_busiest_loop_share, (loop_cpu[i] - start_loop_cpu_[i]) / wall);
    }
    const std::optional<ProcessSample> end = ProbeProcess(agent_->Pid());
    sampler_->Stop();
    std::vector<ProcessSample> samples = sampler_->Samples();
    if (end) {
      samples.push_back(*end);
      figures_.agent_cpu_s = end->cpu_seconds - start_cpu_;
      figures_.rss_end_mb = Megabytes(end->rss_bytes);
    } else {
      note("the agent could not be probed at the end");
    }
    double after_start = figures_.rss_start_mb;
    for (const ProcessSample& sample : samples) {
      figures_.rss_max_mb = std::max(figures_.rss_max_mb, Megabytes(sample.rss_bytes));
      figures_.threads_max = std::max(figures_.threads_max, sample.threads);
      if (sample.when >= first_windows_done_) {
        after_start = std::max(after_start, Megabytes(sample.rss_bytes));
      }
    }
    figures_.rss_growth_mb = after_start - figures_.rss_start_mb;
    figures_.streams = gateway_->Streams();
    figures_.max_update_bytes = gateway_->MaxUpdateBytes();
    figures_.malformed = gateway_log_->Malformed();
  }

  // The agent's own count of reads it dropped with its tag queue full; its log is complete
  // once it has ended.
  void countAgentDrops() {
    const std::optional<AgentDrops> drops = CountAgentDrops(logPath());
    if (!drops) {
      note("the agent's log " + logPath() + " cannot be read: reads it dropped are not counted");
      return;
    }
    figures_.agent_dropped = drops->dropped;
    figures_.agent_drop_bursts = drops->bursts_ended;
    if (drops->unreadable > 0) {
      note(
          std::to_string(drops->unreadable) +
          " \"Tags dropped while the buffer was full\" lines without a readable \"dropped\" count");
    }
    if (drops->bursts_begun != drops->bursts_ended) {
      note("the agent's log has " + std::to_string(drops->bursts_begun) +
           " \"Tags buffer full\" and " + std::to_string(drops->bursts_ended) +
           " \"Tags dropped while the buffer was full\" lines: some bursts were not totalled");
    }
  }

  // The second reference, once the agent has ended so that it does not compete for the CPU:
  // bare calls on the same double whose Update holds a "scan" list of the mean entry count of
  // the lists the delivery rate counts.
  void measureListReference() {
    const ListTotals lists = ListsBetween(gateway_log_->Things(), scans_started_, scans_ended_);
    const std::vector<std::string>& epcs =
        plan_.field || epcs_.empty() ? script_epcs_ : epcs_.front();
    if (lists.lists == 0 || epcs.empty()) {
      note("no list arrived while the scans ran: no reference at the mean list size");
      return;
    }
    figures_.mean_list_entries =
        static_cast<double>(lists.entries) / static_cast<double>(lists.lists);
    const auto entries = static_cast<std::size_t>(std::llround(figures_.mean_list_entries));
    const GatewayLog::ForeignLists before = gateway_log_->Foreign();
    const BareRate bare =
        MeasureBareRate(port_, plan_.bare_duration, ScanListUpdate(entries, epcs));
    figures_.bare_list_calls_per_s = bare.PerSecond();
    figures_.bare_list_wall_s = bare.seconds;
    figures_.bare_list_cpu_s = bare.cpu_seconds;
    if (bare.failed > 0) note(std::to_string(bare.failed) + " bare calls with a list failed");
    // The double must have read every answered call's list, at the size sent.
    const GatewayLog::ForeignLists after = gateway_log_->Foreign();
    const std::uint64_t read = after.lists - before.lists;
    if (read < bare.calls || after.entries - before.entries != read * entries) {
      note("the gateway double did not read the reference's lists as lists of " +
           std::to_string(entries) + " entries");
    }
  }

  void compute() {
    std::vector<std::vector<SearchSamples>> searches;
    std::size_t unmatched = 0;
    for (std::size_t r = 0; r < things_.size(); ++r) {
      searches.push_back(send_log_.Searches(r));
      figures_.link_restarts += send_log_.Restarts(r);
      // The observer's totals must add up to the simulator's own count of tags sent.
      std::uint64_t observed = 0;
      for (const SearchSamples& search : searches.back())
        observed += search.empty() ? 0 : search.back().queued;
      unmatched += observed == sims_[r]->TagsSent() ? 0 : 1;
    }
    if (unmatched > 0) {
      note(std::to_string(unmatched) +
           " reader(s): the send samples do not add up to the simulator's tag count");
    }
    const std::vector<StopRecord> stops = stops_->Records();
    std::vector<std::optional<TimePoint>> cutoff;
    std::vector<std::optional<AckRecord>> acks;
    std::vector<std::optional<ActionRecord>> responses;
    for (const StopRecord& stop : stops) {
      cutoff.push_back(stop.sent ? std::optional(stop.when) : std::nullopt);
      acks.push_back(stop.sent ? gateway_log_->Ack(stop.command) : std::nullopt);
      responses.push_back(stop.sent ? gateway_log_->Action(stop.action_id) : std::nullopt);
    }
    const std::vector<ThingRecord> things = gateway_log_->Things();
    std::optional<std::uint64_t> distinct;
    if (unique()) distinct = plan_.field ? script_epcs_.size() : epcs_.front().size();
    CountReads(searches, things, cutoff, figures_, distinct);
    for (const ThingRecord& thing : things) {
      for (const auto& [name, calls] : thing.triggers)
        figures_.triggers[name] += calls;
    }
    if (unique()) countUnique(searches, things, cutoff);
    if (plan_.depart_after_ms > 0) countPresence(searches, things, cutoff);
    CountStops(stops, acks, responses, figures_);
    noteFailedActions();
    noteOddities();

    figures_.scan_seconds = ToSeconds(scans_ended_ - scans_started_);
    const std::uint64_t during = ListsBetween(things, scans_started_, scans_ended_).lists;
    if (figures_.scan_seconds > 0) {
      figures_.scan_updates_per_s = static_cast<double>(during) / figures_.scan_seconds;
      figures_.presence_events_per_s =
          static_cast<double>(figures_.arrivals + figures_.departures) / figures_.scan_seconds;
    }
    if (figures_.bare_calls_per_s > 0) {
      figures_.updates_over_bare = figures_.scan_updates_per_s / figures_.bare_calls_per_s;
    }
    if (figures_.bare_list_calls_per_s > 0) {
      figures_.updates_over_bare_list =
          figures_.scan_updates_per_s / figures_.bare_list_calls_per_s;
    }
    if (figures_.sent > 0) {
      figures_.agent_cpu_per_1000_reads =
          figures_.agent_cpu_s / (static_cast<double>(figures_.sent) / 1000.0);
      figures_.agent_cpu_per_read_us =
          figures_.agent_cpu_s / static_cast<double>(figures_.sent) * 1e6;
    }
  }

  bool unique() const { return plan_.scan_report == "unique"; }

  // The EPCs reader r sent in window w (index 0 for the first): with a static field its first
  // reads, in turn; with a script every tag, since the window spans the whole script.
  std::vector<std::string> sentEpcs(std::size_t r, std::size_t w,
                                    const std::vector<std::vector<SearchSamples>>& searches,
                                    const std::vector<std::optional<TimePoint>>& cutoff) const {
    if (plan_.field) return w == 0 ? script_epcs_ : std::vector<std::string>();
    if (w >= searches[r].size()) return {};
    const std::vector<std::string>& epcs = epcs_[r];
    const std::uint64_t reads = SentBefore(searches[r][w], cutoff[r]);
    const auto count = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(reads, epcs.size()));
    return {epcs.begin(), epcs.begin() + count};
  }

  // Inventory lists by the unique rule: every EPC a reader sent in a window is in that
  // window's list, once; repeated reads of it are no loss.
  void countUnique(const std::vector<std::vector<SearchSamples>>& searches,
                   const std::vector<ThingRecord>& things,
                   const std::vector<std::optional<TimePoint>>& cutoff) {
    UniqueCheck check;
    for (std::size_t r = 0; r < things.size(); ++r) {
      const std::size_t windows = std::max(searches[r].size(), things[r].entries.size());
      for (std::size_t w = 0; w < windows; ++w) {
        const std::vector<std::string> none;
        const std::vector<std::string>& list =
            w < things[r].entries.size() ? things[r].entries[w] : none;
        CheckUniqueList(sentEpcs(r, w, searches, cutoff), list, check);
      }
    }
    figures_.unique = true;
    figures_.epcs_expected = check.expected;
    figures_.delivered = check.listed;
    figures_.lost = check.missing;
    figures_.list_repeats = check.repeats;
    figures_.list_unexpected = check.unexpected;
    if (plan_.field) {
      // Read k is no EPC's first read in a field that changes: the latencies mean nothing.
      figures_.p50_ms = figures_.p99_ms = figures_.max_ms = 0;
      note("latencies are not measured with a scripted field");
    }
  }

  // Presence events against the field: with a script every tag arrives once and departs once,
  // each departure no later than kDepartTolerance after it fell due; a static field's tags
  // arrive once and never depart.
  void countPresence(const std::vector<std::vector<SearchSamples>>& searches,
                     const std::vector<ThingRecord>& things,
                     const std::vector<std::optional<TimePoint>>& cutoff) {
    figures_.presence = true;
    figures_.field_tags = static_cast<int>(script_epcs_.size());
    std::vector<double> lateness;
    for (std::size_t r = 0; r < things.size(); ++r) {
      std::vector<std::string> arriving;
      for (std::size_t w = 0; w < searches[r].size(); ++w) {
        for (std::string& epc : sentEpcs(r, w, searches, cutoff)) {
          if (std::find(arriving.begin(), arriving.end(), epc) == arriving.end()) {
            arriving.push_back(std::move(epc));
          }
        }
      }
      const std::vector<std::string> departing =
          plan_.field ? arriving : std::vector<std::string>();
      const PresenceCheck check = CheckPresence(things[r].presence, arriving, departing,
                                                Millis(plan_.depart_after_ms), kDepartTolerance);
      figures_.arrivals += check.arrivals;
      figures_.departures += check.departures;
      figures_.arrivals_expected += arriving.size();
      figures_.departures_expected += departing.size();
      figures_.arrivals_missing += check.arrivals_missing;
      figures_.arrivals_extra += check.arrivals_extra;
      figures_.departures_missing += check.departures_missing;
      figures_.departures_extra += check.departures_extra;
      figures_.depart_late_out_of_range += check.late_out_of_range;
      figures_.depart_early_1ms += check.early_by_1ms;
      figures_.unreadable_triggers += things[r].unreadable_triggers;
      lateness.insert(lateness.end(), check.lateness_ms.begin(), check.lateness_ms.end());
    }
    if (!lateness.empty()) {
      std::sort(lateness.begin(), lateness.end());
      figures_.depart_late_min_ms = lateness.front();
      figures_.depart_late_p50_ms = lateness[lateness.size() / 2];
      figures_.depart_late_max_ms = lateness.back();
    }
    if (plan_.field) {
      // The script's first tag must come after the window opened, or it was never read.
      const std::optional<TimePoint> opened = gateway_log_->FirstWindow(0);
      if (!opened || *opened >= script_zero_ + plan_.field->lead_in) {
        note("the window opened after the script's first tag came: early tags were not read");
      }
    }
  }

  void noteFailedActions() {
    int failed = 0;
    int missing = 0;
    for (const std::uint64_t thing : things_) {
      for (const char* kind : {"connect-", "scan-"}) {
        const std::optional<ActionRecord> response =
            gateway_log_->Action(kind + std::to_string(thing));
        if (!response) {
          ++missing;
        } else if (response->status != api::SUCCESS) {
          ++failed;
        }
      }
    }
    if (failed > 0) note(std::to_string(failed) + " connect/continuous_scan actions failed");
    if (missing > 0) note(std::to_string(missing) + " connect/continuous_scan actions unanswered");
  }

  void noteOddities() {
    if (figures_.link_restarts > 0) {
      note("a reader saw a second link: its searches and the gateway's windows may not pair up");
    }
    if (figures_.streams > 1) note("the agent opened the command stream more than once");
    if (figures_.stops_by_timer > 0) {
      note(std::to_string(figures_.stops_by_timer) +
           " stop_scan sent by the fall-back timer: the planned moment (the last window's idle "
           "gap, or a window's middle) did not show in time");
    }
    // The double keeps gRPC's 4 MiB receive limit: a larger Update never reaches it, it ends
    // the connection. One this close to the limit was a window's list at its cap.
    constexpr std::uint64_t kNearGrpcDefaultLimit = (4u << 20) - (64u << 10);
    if (figures_.max_update_bytes > kNearGrpcDefaultLimit) {
      note(
          "a window's list reached the agent's cap near gRPC's 4 MiB limit: the window's "
          "further reads were dropped");
    }
  }

  // Polls the condition until it holds or the limit passes; false on time-out or when the
  // agent has ended.
  template <class Condition>
  bool waitFor(TimePoint limit, Condition condition) {
    while (!condition()) {
      if (Clock::now() >= limit || !agentAlive()) return false;
      gateway_log_->WaitForChange(50ms);
    }
    return true;
  }

  bool agentAlive() {
    if (agent_ && agent_->Running()) return true;
    if (!agent_ended_noted_) {
      agent_ended_noted_ = true;
      note("the agent ended during the run: " + agent_->Ended().value_or("?"));
    }
    return false;
  }

  // The agent first (it stops calling), then the gateway (it answers held calls), then the
  // readers. Safe to call twice.
  void tearDown() {
    if (agent_ && agent_->Running() && figures_.agent_exit.empty()) {
      figures_.agent_exit = agent_->Terminate(kTerminateLimit);
      figures_.agent_exit_clean = agent_->ExitedCleanly();
    }
    if (sampler_) sampler_->Stop();
    if (gateway_) gateway_->Shutdown();
    for (const auto& sim : sims_)
      sim->Stop();
    for (const auto& loop : loops_)
      loop->Stop();
  }

  bool fail(std::string message) {
    if (figures_.error.empty()) figures_.error = std::move(message);
    return false;
  }
  void note(std::string text) { figures_.notes.push_back(std::move(text)); }
  std::string logPath() const { return settings_.log_dir + "/" + plan_.name + ".log"; }

  const CasePlan plan_;
  const RunSettings settings_;
  Figures figures_;
  std::vector<std::uint64_t> things_;
  std::vector<std::vector<std::string>> epcs_;  // per reader, the EPCs it sends in turn
  std::vector<std::string> script_epcs_;        // a scripted field's tags, in arrival order
  TimePoint script_zero_;

  // Declared in the order they must outlive each other: the simulators feed the send log, the
  // gateway feeds the gateway log and the stop plan uses the gateway.
  SendLog send_log_;
  std::vector<std::shared_ptr<reader_sim::SimLoop>> loops_;
  std::vector<std::unique_ptr<reader_sim::ReaderSim>> sims_;
  std::unique_ptr<GatewayLog> gateway_log_;
  std::unique_ptr<GatewayDouble> gateway_;
  std::unique_ptr<StopPlan> stops_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<ProcessSampler> sampler_;
  int port_ = 0;
  bool agent_ended_noted_ = false;

  TimePoint scans_started_;
  TimePoint first_windows_done_;
  TimePoint scans_ended_;
  double start_cpu_ = 0;
  ThreadTimes start_threads_;
  double start_sim_cpu_ = 0;
  std::vector<double> start_loop_cpu_;
};

}  // namespace

Figures RunCase(const CasePlan& plan, const RunSettings& settings) {
  Case run(plan, settings);
  return run.Run();
}

}  // namespace rfid_agent::bench
