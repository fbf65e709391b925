/*
 * Takes the optional pace of a thing's updates from its configuration, with one function that
 * refuses a wrong value and one that reads it. The reading repeats the type and sign tests, so a
 * configuration that skipped the check yields zero, not a bad duration.
 */
#include "device/report_interval.h"

#include <cmath>
#include <string>

namespace rfid_agent::device {
namespace {

// A day: anything longer is as good as no report before the window's end, and stays far from
// overflowing a clock.
constexpr double kLongestMillis = 24.0 * 60 * 60 * 1000;

const google::protobuf::Value* Find(const google::protobuf::Struct& config) {
  const auto found = config.fields().find(std::string(kReportIntervalKey));
  return found == config.fields().end() ? nullptr : &found->second;
}

}  // namespace

common::Error ValidateReportInterval(const google::protobuf::Struct& config) {
  const google::protobuf::Value* value = Find(config);
  if (value == nullptr) return {};
  // Written as a negated comparison so that NaN, for which >= is false, is refused too.
  if (!value->has_number_value() || !(value->number_value() >= 0)) {
    return common::Error::New(std::string(kReportIntervalKey) +
                              " must be a number of milliseconds, 0 or more");
  }
  return {};
}

std::chrono::milliseconds ReportIntervalOf(const google::protobuf::Struct& config) {
  const google::protobuf::Value* value = Find(config);
  if (value == nullptr || !value->has_number_value() || !(value->number_value() > 0)) {
    return std::chrono::milliseconds::zero();
  }
  // Truncating turns 1500.7 into 1500 and 0.9 into 0, which means no pacing. The cap comes before
  // the cast, since casting infinity to an integer is undefined.
  const double millis = std::min(std::trunc(value->number_value()), kLongestMillis);
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

}  // namespace rfid_agent::device
