/*
 * Renders a finished report either as an aligned text table or as a single line of JSON. In both
 * forms a setting that could not be read shows its error in place of the value, and the scan
 * follows with its tags and totals. Radio values arrive as floats, whose binary error shows once
 * they are widened to double, so shared helpers round them after widening.
 */
#include "reader_check/report_format.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

namespace rfid_agent::reader_check {
namespace {

double Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// Rounded to the precision the wire carries, so JSON shows -55.3 and not float noise.
double Tenths(float value) {
  // For example -55.3f widens to about -55.2999992; times 10 it rounds to -553, and dividing gives
  // -55.3.
  return std::round(static_cast<double>(value) * 10.0) / 10.0;
}
// The result is still in MHz, rounded to whole kilohertz: 865.7f widens to about 865.700012 and
// comes back as 865.7.
double Khz(float mhz) {
  return std::round(static_cast<double>(mhz) * 1000.0) / 1000.0;
}
// Takes and returns seconds, rounded to whole milliseconds: 1.23456 becomes 1.235.
double Millis(double seconds) {
  return std::round(seconds * 1000.0) / 1000.0;
}

double ReadsPerSecond(const ScanOutcome& scan) {
  const double seconds = Seconds(scan.elapsed);
  // Without this guard a scan with no elapsed time would divide by zero. 50 reads in 2 s give 25.
  return seconds > 0.0 ? static_cast<double>(scan.tally.Reads()) / seconds : 0.0;
}

std::string FrequencyList(const std::vector<float>& frequencies) {
  std::string text;
  for (const float mhz : frequencies) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{:.3f}", Khz(mhz));
  }
  return text;
}

}  // namespace

std::string FormatText(const ReaderReport& report) {
  std::string out = fmt::format("reader       {}:{}\n", report.address, report.port);
  // Power is decided by whether the value is present; region and frequencies are decided by their
  // error, so an empty region prints as blank and an empty list as 0 channels.
  if (report.power) {
    out += fmt::format("power        tx {} dBm, rx {} dBm\n", report.power->Tx, report.power->Rx);
  } else {
    out += fmt::format("power        not read: {}\n", report.powerError.Message());
  }
  if (report.regionError) {
    out += fmt::format("region       not read: {}\n", report.regionError.Message());
  } else {
    out += fmt::format("region       {}\n", report.region);
  }
  if (report.frequenciesError) {
    out += fmt::format("frequencies  not read: {}\n", report.frequenciesError.Message());
  } else {
    out += fmt::format("frequencies  {} channel(s), MHz: {}\n", report.frequencies.size(),
                       FrequencyList(report.frequencies));
  }
  // This line appears only on failure; a mode that was set leaves no trace in the text.
  if (report.scanModeError) {
    out += fmt::format("search mode  not set: {}\n", report.scanModeError.Message());
  }

  const ScanOutcome& scan = report.scan;
  // The widths here and in the row format below must change together. They are minimums, so an EPC
  // longer than 24 characters shifts the rest of its row and is not cut.
  out += fmt::format("\n{:<24}  {:>7}  {:>8}  {:>8}  {:>8}\n", "EPC", "READS", "RSSI MAX",
                     "FIRST S", "LAST S");
  for (const TagRecord& record : scan.tally.Records()) {
    out += fmt::format("{:<24}  {:>7}  {:>8.1f}  {:>8.3f}  {:>8.3f}\n", record.epc, record.reads,
                       Tenths(record.rssiMax), Seconds(record.firstSeen), Seconds(record.lastSeen));
  }
  out += fmt::format("\n{} read(s) in {:.3f} s ({:.1f} reads/s), {} distinct tag(s)\n",
                     scan.tally.Reads(), Seconds(scan.elapsed), ReadsPerSecond(scan),
                     scan.tally.Distinct());
  // Comes after the table, so tags read before the scan failed are still listed.
  if (scan.error) out += fmt::format("scan error: {}\n", scan.error.Message());
  return out;
}

std::string FormatJson(const ReaderReport& report) {
  using nlohmann::json;
  // This json type keeps its keys sorted, so the output order is alphabetical and does not follow
  // the assignments below.
  json out = {{"address", report.address}, {"port", report.port}};
  if (report.power) {
    out["power"] = {{"tx_dbm", report.power->Tx}, {"rx_dbm", report.power->Rx}};
  } else {
    out["power"] = {{"error", report.powerError.Message()}};
  }
  // Both branches are made json because the conditional operator needs one common type. A reader
  // of the output tells them apart by shape: a string is the region, an object holds the error.
  out["region"] =
      report.regionError ? json{{"error", report.regionError.Message()}} : json(report.region);
  if (report.frequenciesError) {
    out["frequencies_mhz"] = {{"error", report.frequenciesError.Message()}};
  } else {
    // Created as an array explicitly, because a default json is null and an empty list would print
    // as null instead of [].
    json list = json::array();
    for (const float mhz : report.frequencies)
      list.push_back(Khz(mhz));
    out["frequencies_mhz"] = std::move(list);
  }
  if (report.scanModeError) out["search_mode_error"] = report.scanModeError.Message();

  const ScanOutcome& scan = report.scan;
  json tags = json::array();
  for (const TagRecord& record : scan.tally.Records()) {
    tags.push_back({{"epc", record.epc},
                    {"reads", record.reads},
                    {"rssi_max_dbm", Tenths(record.rssiMax)},
                    {"first_seen_s", Millis(Seconds(record.firstSeen))},
                    {"last_seen_s", Millis(Seconds(record.lastSeen))}});
  }
  // window_s is the requested length and elapsed_s the scan's own time. The error key is present
  // on success too, as null, whereas search_mode_error is left out when there is none.
  out["scan"] = {{"window_s", Seconds(report.scanWindow)},
                 {"elapsed_s", Millis(Seconds(scan.elapsed))},
                 {"reads", scan.tally.Reads()},
                 {"reads_per_second", std::round(ReadsPerSecond(scan) * 10.0) / 10.0},
                 {"distinct_tags", scan.tally.Distinct()},
                 {"error", scan.error ? json(scan.error.Message()) : json(nullptr)},
                 {"tags", std::move(tags)}};
  return out.dump() + "\n";
}

}  // namespace rfid_agent::reader_check
