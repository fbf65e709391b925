/*
 * Turns a nanosecond count into text in two forms: a compact one with units, and plain seconds.
 * The compact form picks its unit by magnitude and gets its decimals by integer arithmetic, so no
 * digit is rounded away; the seconds form goes through a double.
 */
#include "common/duration_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace rfid_agent::common {
namespace {

// Writes value / 10^digits with the fraction's trailing zeros removed.
std::string Decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i)
    scale *= 10;
  std::string text = std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return text;
  // Padding to the full digit count keeps the leading zeros: 1005 with 3 digits leaves fraction 5,
  // padded to "005", hence "1.005".
  std::string fraction_text = fmt::format("{:0{}}", fraction, digits);
  while (!fraction_text.empty() && fraction_text.back() == '0')
    fraction_text.pop_back();
  return text + "." + fraction_text;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds duration) {
  const std::int64_t nanos = duration.count();
  if (nanos == 0) return "0s";
  const bool negative = nanos < 0;
  // Magnitude as unsigned so the most negative value does not overflow.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(nanos) + 1 : static_cast<std::uint64_t>(nanos);
  std::string text;
  if (magnitude < 1'000) {
    text = std::to_string(magnitude) + "ns";
  } else if (magnitude < 1'000'000) {
    text = Decimal(magnitude, 3) + "µs";
  } else if (magnitude < 1'000'000'000) {
    text = Decimal(magnitude, 6) + "ms";
  } else {
    constexpr std::uint64_t kSecond = 1'000'000'000;
    // For 5400.5 s this gives 1 hour, 90 % 60 = 30 minutes and 0.5 seconds, so "1h30m0.5s".
    const std::uint64_t hours = magnitude / (3600 * kSecond);
    const std::uint64_t minutes = magnitude / (60 * kSecond) % 60;
    const std::string seconds = Decimal(magnitude % (60 * kSecond), 9) + "s";
    if (hours > 0) {
      text = fmt::format("{}h{}m{}", hours, minutes, seconds);
    } else if (minutes > 0) {
      text = fmt::format("{}m{}", minutes, seconds);
    } else {
      text = seconds;
    }
  }
  return negative ? "-" + text : text;
}

std::string DurationSeconds(std::chrono::nanoseconds duration) {
  const double seconds = static_cast<double>(duration.count()) / 1e9;
  // 64 bytes hold every result, as the whole part has at most ten digits, so the conversion's
  // error code is not examined.
  char buffer[64];
  // Fixed notation: the shortest exact decimal, never an exponent (1e-04, 1e+05).
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace rfid_agent::common
