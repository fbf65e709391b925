/*
 * Takes the tool from its arguments to an exit status. Input is vetted in two stages before any
 * connection is tried: CLI11 validators bound the port and the times during parsing, then the
 * address is checked separately. The report goes to out and errors go to err, so JSON output can
 * be piped without messages mixed in.
 */
#include "reader_check/command_line.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "reader_check/check.h"
#include "reader_check/report_format.h"
#include "rfid/connector.h"

namespace rfid_agent::reader_check {
namespace {

constexpr char kProgram[] = "rfid-reader-check";

// The cast drops fractions of a nanosecond: 2.5 becomes 2,500,000,000. The validators cap the
// input at 3600 seconds, far below what the integer count can hold.
std::chrono::nanoseconds FromSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// A number of seconds above 0 and at most max.
CLI::Validator SecondsUpTo(int max) {
  // CLI11 takes an empty string as acceptance and any other text as the error to show.
  return CLI::Validator(
      [max](const std::string& text) -> std::string {
        double value = 0.0;
        // Written as !(value > 0.0) so that NaN is refused as well; NaN would pass a value <= 0.0
        // test and the upper bound. With max 3600, 0 and 3600.5 are refused and 3600 is accepted.
        if (!CLI::detail::lexical_cast(text, value) || !(value > 0.0) ||
            value > static_cast<double>(max)) {
          return "must be a number of seconds above 0 and at most " + std::to_string(max);
        }
        return {};
      },
      "SECONDS");
}

std::string FailureText(CheckFailure::Kind kind, const std::string& target) {
  switch (kind) {
    case CheckFailure::Kind::Unreachable:
      return "cannot connect to " + target;
    case CheckFailure::Kind::Silent:
      return "no reader answers at " + target;
    case CheckFailure::Kind::NotTheProtocol:
      return target + " does not speak the reader protocol";
  }
  // Reached only by a value outside the enumerators.
  return target;
}

}  // namespace

int RunReaderCheck(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  std::string address;
  int port = rfid::DefaultTCPPort;
  double seconds = 2.0;
  double timeout = 3.0;
  bool json = false;
  CLI::App app{
      "Checks that a UHF RFID reader answers: its power, region and frequencies, and "
      "the tags one scan reads",
      kProgram};
  app.add_option("address", address, "the reader's IPv4 address")->required();
  // Parsed as an int and range-checked, so the later cast to 16 bits loses nothing: 70000 is
  // refused here instead of wrapping to 4464.
  app.add_option("--port", port, "the reader's TCP port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--seconds", seconds, "how long the scan reads")
      ->check(SecondsUpTo(3600))
      ->capture_default_str();
  app.add_option("--timeout", timeout,
                 "seconds allowed for the connection and for each answer of the reader")
      ->check(SecondsUpTo(60))
      ->capture_default_str();
  app.add_flag("--json", json, "write the report as one JSON object");
  app.set_version_flag("--version", std::string(kProgram) + " " + RFID_READER_CHECK_VERSION);
  // Help and version requests leave parse as exceptions derived from ParseError, so their handlers
  // must come before the general one or they would end as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitAnswered;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    return kExitAnswered;
  } catch (const CLI::ParseError& error) {
    err << kProgram << ": " << error.what() << " (see --help)\n";
    return kExitUsage;
  }
  // Checked before connecting, so a host name or a typing error exits with kExitUsage and not
  // kExitNoReader.
  if (!rfid::ParseIPv4(address)) {
    err << kProgram << ": the address must be an IPv4 address such as 192.168.1.10, not '"
        << address << "'\n";
    return kExitUsage;
  }

  const CheckSettings settings{.address = address,
                               .port = static_cast<std::uint16_t>(port),
                               .scanWindow = FromSeconds(seconds),
                               .timeout = FromSeconds(timeout)};
  const CheckResult result = CheckReader(settings);
  const std::string target = address + ":" + std::to_string(port);
  if (result.failure) {
    err << kProgram << ": " << FailureText(result.failure->kind, target) << ": "
        << result.failure->error.Message() << "\n";
    return kExitNoReader;
  }
  // With no failure set, CheckReader has filled the report, so the dereference is valid. The
  // status is kExitAnswered even if the report holds errors for single settings or for the scan.
  out << (json ? FormatJson(*result.report) : FormatText(*result.report)) << std::flush;
  return kExitAnswered;
}

}  // namespace rfid_agent::reader_check
