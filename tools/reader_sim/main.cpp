// reader-sim: a simulated reader on a loopback address, for tests, demos and integrators.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "agentconfig/version.h"
#include "reader_sim/fleet.h"
#include "reader_sim/reader_sim.h"

namespace {

using rfid_agent::reader_sim::Fault;
using rfid_agent::reader_sim::FaultFromName;
using rfid_agent::reader_sim::Fleet;
using rfid_agent::reader_sim::Options;
using rfid_agent::reader_sim::ReaderSim;

// The field script of the file, or a message naming the file (and the line) that is wrong.
bool LoadField(const std::string& path, Options& options, std::string& message) {
  // Binary mode hands the parser the file's bytes as they are. Streaming an empty file sets the
  // fail bit of text, not of in, so an empty file passes the check below and reaches the parser as
  // an empty script.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in) {
    message = "cannot read field script " + path;
    return false;
  }
  auto parsed = rfid_agent::reader_sim::ParseFieldScript(text.str());
  if (!parsed.ok()) {
    message = path + ": " + parsed.error().Message();
    return false;
  }
  // Reached only on success: a refused script leaves options as they were.
  options.field = std::move(parsed).value();
  return true;
}

}  // namespace

// Parses the options, settles those that need more than CLI11's own conversion, blocks the stop
// signals, starts the readers and then sleeps until a signal comes. The exit code tells the stage:
// 2 for a value refused here or by Make, 1 when a reader fails to start, 0 after a stop signal.
int main(int argc, char** argv) {
  Options options;
  std::string fault = "none";
  // CLI11 fills a plain int, which becomes the chrono value after parsing. Starting from options
  // keeps the default that --help shows equal to the one in Options.
  int late_ms = static_cast<int>(options.late_delay.count());
  std::string rssi;
  std::string field;
  int readers = 1;
  CLI::App app{"Simulated RFID reader speaking the reader protocol over TCP"};
  // The agent's version block: the simulators are built and shipped with the agent.
  std::string version = rfid_agent::agentconfig::BuildVersionBlock();
  version.pop_back();  // CLI11 ends the text with a line break of its own
  app.set_version_flag("--version", version,
                       "Print the version block, as rfid-agent does, and exit");
  app.add_option("--address", options.address,
                 "IPv4 address to listen on; with --readers, the first of consecutive ones")
      ->capture_default_str();
  app.add_option("--readers", readers,
                 "simulated readers, on consecutive loopback addresses from --address up to "
                 "127.x.y.254 (the last number counted up), each with its own tags (seed + its "
                 "index), all served by one event loop")
      ->capture_default_str();
  // With 0 and several readers, each binds on its own and may get a different port; the listening
  // lines printed below give the real ones.
  app.add_option("--port", options.port, "TCP port to listen on (0: any free port)")
      ->capture_default_str();
  app.add_option("--tags", options.tag_count, "generated tags in the field")->capture_default_str();
  app.add_option("--rate", options.rate,
                 "tag frames per second during a continuous search (0: as fast as possible)")
      ->capture_default_str();
  app.add_option("--epc", options.epcs, "an EPC (24 hex digits) to put in the field; repeatable");
  app.add_flag("--e0-tags", options.e0_tags, "generated tags hold 0xE0 in PC, EPC and RSSI");
  app.add_option("--rssi", rssi,
                 "MIN:MAX: each tag's signal strength in dBm, drawn once from the seed "
                 "(default: generated tags -80:-30, listed EPCs -55.3)");
  app.add_option("--field", field,
                 "field script: lines \"T +EPC RSSI\" and \"T -EPC\" (T in ms since start) "
                 "that alone say which tags are in the field");
  app.add_option(
         "--fault", fault,
         "none, busy, failure, silent, hung, late, drop, reset, garbage, other-command or flood")
      ->capture_default_str();
  app.add_option("--late-ms", late_ms, "delay of answers in the late fault mode")
      ->capture_default_str();
  app.add_option("--drop-after", options.drop_after_tags,
                 "close the link after this many tag frames of a search (0: never)")
      ->capture_default_str();
  app.add_option("--ignore-stops", options.ignored_stops,
                 "stop requests of each search left unheard while the tags keep coming")
      ->capture_default_str();
  app.add_option("--seed", options.seed, "seed of the generated tags")->capture_default_str();
  // The macro returns from main on a parse error, and also after --help or --version, so nothing
  // below runs in those cases.
  CLI11_PARSE(app, argc, argv);

  const std::optional<Fault> parsed = FaultFromName(fault);
  if (!parsed) {
    std::cerr << "unknown fault mode: " << fault << "\n";
    return 2;
  }
  options.fault = *parsed;
  options.late_delay = std::chrono::milliseconds(late_ms);
  // Without --rssi the range stays unset, and generated and listed tags keep their separate
  // default strengths, which no single MIN:MAX could express.
  if (!rssi.empty()) {
    const auto range = rfid_agent::reader_sim::ParseRssiRange(rssi);
    if (!range.ok()) {
      std::cerr << "reader-sim: " << range.error().Message() << "\n";
      return 2;
    }
    options.rssi = range.value();
  }
  if (!field.empty()) {
    // The script alone makes the field: options that make one another way would be ignored.
    for (const char* other : {"--tags", "--epc", "--e0-tags", "--rssi"}) {
      // count looks at what the command line gave, not at the value: the default of --tags passes,
      // while an explicit --tags 10 is refused.
      if (app.count(other) > 0) {
        std::cerr << "reader-sim: " << other << " does not go with --field: the field script "
                  << "alone says which tags are in the field\n";
        return 2;
      }
    }
    std::string message;
    if (!LoadField(field, options, message)) {
      std::cerr << "reader-sim: " << message << "\n";
      return 2;
    }
  }

  // Stop signals are taken synchronously below, so block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads started later inherit this mask, so none of them takes the signal and ends the process
  // by its default action. A signal that comes during start-up stays pending until sigwait picks
  // it up.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Fleet fleet;
  if (const rfid_agent::common::Error err = fleet.Make(options, readers, 1)) {
    std::cerr << "reader-sim: " << err.Message() << "\n";
    return 2;
  }
  if (const rfid_agent::common::Error err = fleet.Start()) {
    std::cerr << "reader-sim: " << err.Message() << "\n";
    return 1;
  }
  for (const auto& sim : fleet.Readers()) {
    std::cout << "reader-sim listening on " << sim->Address() << ":" << sim->Port()
              << " (tags: " << sim->Reader().Tags().size() << ", fault: " << fault << ")\n";
  }
  // sigwait blocks next, and a piped stdout would keep these lines in its buffer until exit; a
  // script waiting for them needs the flush.
  std::cout.flush();
  // One reader lists its tags as it always did; a fleet's lines say whose they are.
  for (const auto& sim : fleet.Readers()) {
    for (const auto& tag : sim->Reader().Tags()) {
      if (readers > 1) std::cerr << sim->Address() << " ";
      std::cerr << "tag " << tag.EpcText() << "\n";
    }
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // The destructor stops the fleet once more, which then finds no link left to close.
  fleet.Stop();
  return 0;
}
