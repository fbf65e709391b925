/*
 * Parses the script line by line and stops at the first bad one, returning its error instead of
 * the changes read so far. Each line is cut into words and checked for shape, then for time, EPC
 * and signal strength. Two values carry over between lines: the latest time, which may not go
 * back, and the set of EPCs present, which a departure must be in.
 */
#include "reader_sim/field_script.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace rfid_agent::reader_sim {
namespace {

// Later turned into steady_clock nanoseconds, which must not overflow.
constexpr std::int64_t kLatestChangeMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The words are views into the line, so they last only as long as the script text. The line "5 -AB
// # out" gives "5" and "-AB".
std::vector<std::string_view> Words(std::string_view line) {
  if (const std::size_t comment = line.find('#'); comment != std::string_view::npos) {
    line = line.substr(0, comment);
  }
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && Blank(line[at]))
      ++at;
    std::size_t end = at;
    while (end < line.size() && !Blank(line[end]))
      ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

bool ParseMillis(std::string_view text, std::int64_t& ms) {
  // from_chars takes a minus sign, so the first character must be a digit. Overflow then shows in
  // ec, and trailing text such as in "12x" shows in end.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  return ec == std::errc() && end == text.data() + text.size() && ms <= kLatestChangeMs;
}

bool ParseDbm(std::string_view text, std::int16_t& tenths) {
  double dbm = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dbm);
  return ec == std::errc() && end == text.data() + text.size() && DbmToTenths(dbm, tenths);
}

common::Error LineError(std::size_t line, const std::string& what) {
  return common::Error::New("line " + std::to_string(line) + ": " + what);
}

}  // namespace

common::Result<std::vector<FieldChange>> ParseFieldScript(std::string_view text) {
  std::vector<FieldChange> changes;
  std::set<std::string> in_field;
  std::int64_t previous_ms = 0;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, and substr(0) would
    // return the same text for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;
    const bool arrives = words.size() > 1 && words[1].starts_with('+');
    const bool leaves = words.size() > 1 && words[1].starts_with('-');
    // The counts are exact, so a departure that carries a signal strength is refused.
    if ((!arrives && !leaves) || (arrives && words.size() != 3) || (leaves && words.size() != 2)) {
      return LineError(
          number, "expected \"T +EPC RSSI\" or \"T -EPC\", found \"" + std::string(line) + "\"");
    }
    FieldChange change;
    change.arrives = arrives;
    std::int64_t ms = 0;
    if (!ParseMillis(words[0], ms)) {
      return LineError(
          number, "bad time \"" + std::string(words[0]) + "\": a whole number of milliseconds");
    }
    // Equal times pass, so several changes can share one moment.
    if (ms < previous_ms) {
      return LineError(number, "time " + std::to_string(ms) + " ms is before the line before's " +
                                   std::to_string(previous_ms) + " ms");
    }
    previous_ms = ms;
    change.at = std::chrono::milliseconds(ms);
    const std::string epc(words[1].substr(1));
    if (epc.size() != 2 * kEpcSize || !ParseTag(epc, change.tag)) {
      return LineError(number, "bad EPC \"" + epc + "\": 24 hexadecimal digits");
    }
    if (arrives && !ParseDbm(words[2], change.tag.rssi)) {
      return LineError(number, "bad RSSI \"" + std::string(words[2]) +
                                   "\": dBm, a number from -3276.8 to 3276.7");
    }
    // Inserting an EPC already present does nothing, so a repeated arrival passes as a new signal
    // strength; erase returns 0 for an absent one.
    if (arrives) {
      in_field.insert(change.tag.EpcText());
    } else if (in_field.erase(change.tag.EpcText()) == 0) {
      return LineError(number, change.tag.EpcText() + " leaves the field but is not in it");
    }
    changes.push_back(change);
  }
  return changes;
}

}  // namespace rfid_agent::reader_sim
