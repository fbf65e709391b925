/*
 * Turns one connection to a reader into either a report or a failure, never both. A failed
 * connection, or a first answer that NoReaderIn rejects, ends the check. From then on an error of
 * a single request is stored in the report beside the values that did arrive, so one refused
 * setting does not hide the others.
 */
#include "reader_check/check.h"

#include <memory>

#include "rfid/client.h"
#include "rfid/connector.h"
#include "rfid/deadline.h"
#include "rfid/errors.h"
#include "rfid/protocol/errors.h"

namespace rfid_agent::reader_check {

namespace payloads = rfid::protocol::payloads;

std::optional<CheckFailure::Kind> NoReaderIn(const common::Error& answer) {
  if (!answer) return std::nullopt;
  // What the frame buffer says about bytes it skipped: nothing framed came.
  for (const common::Error& unframed :
       {rfid::protocol::ErrorInvalidPkt, rfid::protocol::ErrorInvalidPktProtocolId,
        rfid::protocol::ErrorInvalidPktLength, rfid::protocol::ErrorMissingPktEOF,
        rfid::protocol::ErrUnexpectedEOF}) {
    if (answer.Is(unframed)) return CheckFailure::Kind::NotTheProtocol;
  }
  // Tested after the framing errors, so an error that matches both groups counts as
  // NotTheProtocol.
  if (rfid::IsLinkFailure(answer) || answer.Is(rfid::ErrTimeout)) {
    return CheckFailure::Kind::Silent;
  }
  // Any other error is taken as the reader's own answer, so the check goes on.
  return std::nullopt;
}

CheckResult CheckReader(const CheckSettings& settings) {
  // These are globals, so they are set before any traffic, and checks with different timeouts
  // cannot run side by side in one process.
  rfid::ReadDeadline = settings.timeout;
  rfid::WriteDeadline = settings.timeout;

  const std::shared_ptr<rfid::Connector> connector = rfid::NewConnector();
  if (common::Error error = connector->SetIp(settings.address)) {
    return {.failure = CheckFailure{CheckFailure::Kind::Unreachable, std::move(error)}};
  }
  connector->SetPort(settings.port);
  if (common::Error error = connector->Connect(settings.timeout)) {
    return {.failure = CheckFailure{CheckFailure::Kind::Unreachable, std::move(error)}};
  }
  const std::unique_ptr<rfid::client> client = rfid::NewClient(connector);

  ReaderReport report;
  report.address = settings.address;
  report.port = settings.port;
  report.scanWindow = settings.scanWindow;
  common::Result<payloads::Power> power = client->ReadPower();
  if (const std::optional<CheckFailure::Kind> noReader = NoReaderIn(power.error())) {
    (void)connector->Disconnect();
    return {.failure = CheckFailure{*noReader, power.error()}};
  }
  if (power.ok()) {
    report.power = *power;
  } else {
    // Reached only with an error that NoReaderIn let through, so it is reported as a missing
    // setting and not as a missing reader.
    report.powerError = power.error();
  }
  auto [region, regionError] = client->ReadRegion();
  report.region = std::move(region);
  report.regionError = std::move(regionError);
  common::Result<std::vector<float>> frequencies = client->ReadFrequencies();
  if (frequencies.ok()) {
    report.frequencies = std::move(frequencies).value();
  } else {
    report.frequenciesError = frequencies.error();
  }
  // The agent reads with the filtered mode: the scan shows what it would get.
  report.scanModeError = client->SetScanMode(payloads::Mode::FilteredSearchMode);
  // The scan runs even when setting the mode failed; the report then carries scanModeError along
  // with the scan's result.
  report.scan = Scan(connector->CurrentSocket(),
                     {.window = settings.scanWindow, .answerTimeout = settings.timeout});
  (void)connector->Disconnect();
  return {.report = std::move(report)};
}

}  // namespace rfid_agent::reader_check
