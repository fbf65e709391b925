#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "reader_check/scan.h"
#include "rfid/protocol/payloads/power.h"

namespace rfid_agent::reader_check {

struct CheckSettings {
  // An IPv4 literal.
  std::string address;
  std::uint16_t port = 9000;
  std::chrono::nanoseconds scanWindow{std::chrono::seconds(2)};
  // Bounds the connection attempt and each wait for an answer.
  std::chrono::nanoseconds timeout{std::chrono::seconds(3)};
};

// What a reader that answered told the check. A setting it did not give carries the error.
struct ReaderReport {
  std::string address;
  std::uint16_t port = 0;
  std::optional<rfid::protocol::payloads::Power> power;
  common::Error powerError;
  std::string region;
  common::Error regionError;
  std::vector<float> frequencies;
  common::Error frequenciesError;
  // Setting the search mode the agent reads with, before the scan.
  common::Error scanModeError;
  std::chrono::nanoseconds scanWindow{};
  ScanOutcome scan;
};

// Why a check found no reader to report on.
struct CheckFailure {
  enum class Kind {
    Unreachable,     // no connection to the address
    Silent,          // connected, but nothing came back in time
    NotTheProtocol,  // bytes came back, but none that make a frame of the reader protocol
  };
  Kind kind;
  common::Error error;
};

struct CheckResult {
  std::optional<ReaderReport> report;
  std::optional<CheckFailure> failure;
};

// Why a request's outcome shows no reader protocol peer, or nothing when it shows one: any
// well-framed answer does, also one saying the reader is busy or failed; a link failure or a
// time-out (Silent) and bytes that make no frame (NotTheProtocol) do not.
std::optional<CheckFailure::Kind> NoReaderIn(const common::Error& answer);

// Connects to the reader, reads its power, region and frequencies, sets the agent's search mode
// and runs one scan of settings.scanWindow. The first request decides whether a reader
// answered at all. Sets the process-wide read and write deadlines to settings.timeout.
CheckResult CheckReader(const CheckSettings& settings);

}  // namespace rfid_agent::reader_check
