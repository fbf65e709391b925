/*
 * Turns the inventory keys of a thing's configuration into a checked set of settings and a filter
 * for tag reads. ValidateScanReport is meant to run first and names the first key it refuses;
 * ScanReportOf then reads the same keys without reporting errors, mostly falling back to the
 * defaults where a value does not fit. Both share the helpers for lookup, prefixes and mode, so
 * the two agree on what is accepted.
 */
#include "device/scan_report_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

namespace rfid_agent::device {
namespace {

// Longer than any window worth having, and far from overflowing a clock: a day.
constexpr double kLongestMillis = 24.0 * 60 * 60 * 1000;
// The refusal text in ValidatePrefixes spells out this limit in words; change both together.
constexpr std::size_t kEpcDigits = 24;

// The pointer leads into config itself, so it is valid only while config lives and its fields stay
// unchanged. Null means the key is absent.
const google::protobuf::Value* Find(const google::protobuf::Struct& config, std::string_view key) {
  const auto found = config.fields().find(std::string(key));
  return found == config.fields().end() ? nullptr : &found->second;
}

common::Error Refused(std::string_view key, std::string_view allowed) {
  return common::Error::New(std::string(key) + " must be " + std::string(allowed));
}

// An empty prefix is refused because it would match every EPC: as an exclude entry it would drop
// all reads. The cast matters since isxdigit is undefined for negative char values.
bool HexPrefix(const google::protobuf::Value& value) {
  if (!value.has_string_value()) return false;
  const std::string& text = value.string_value();
  return !text.empty() && text.size() <= kEpcDigits &&
         std::all_of(text.begin(), text.end(),
                     [](char digit) { return std::isxdigit(static_cast<unsigned char>(digit)); });
}

common::Error ValidatePrefixes(const google::protobuf::Struct& config, std::string_view key) {
  const google::protobuf::Value* value = Find(config, key);
  if (value == nullptr) return {};
  // An empty list passes and acts like an absent key.
  if (!value->has_list_value() || !std::all_of(value->list_value().values().begin(),
                                               value->list_value().values().end(), HexPrefix)) {
    return Refused(key, "a list of EPC prefixes of 1 to 24 hexadecimal digits");
  }
  return {};
}

std::vector<std::string> PrefixesOf(const google::protobuf::Struct& config, std::string_view key) {
  std::vector<std::string> prefixes;
  const google::protobuf::Value* value = Find(config, key);
  if (value == nullptr || !value->has_list_value()) return prefixes;
  for (const google::protobuf::Value& entry : value->list_value().values()) {
    if (!HexPrefix(entry)) continue;
    std::string prefix = entry.string_value();
    // StartsWith compares exact characters, so "e200" is kept as "E200". Only hexadecimal digits
    // get past HexPrefix, so toupper receives no negative value here.
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](char digit) { return static_cast<char>(std::toupper(digit)); });
    prefixes.push_back(std::move(prefix));
  }
  return prefixes;
}

// The match is exact, case included: "Unique" gives no mode.
std::optional<ScanReportMode> ModeOf(const google::protobuf::Value& value) {
  if (!value.has_string_value()) return std::nullopt;
  if (value.string_value() == "reads") return ScanReportMode::Reads;
  if (value.string_value() == "unique") return ScanReportMode::Unique;
  if (value.string_value() == "records") return ScanReportMode::Records;
  return std::nullopt;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

ReadFilter::ReadFilter(std::vector<std::string> include, std::vector<std::string> exclude,
                       std::optional<double> rssiMin)
    : include_(std::move(include)), exclude_(std::move(exclude)), rssiMin_(rssiMin) {}

// An exclude match wins over an include match. With include "E2" and exclude "E200", the EPC
// "E2801160" is admitted, "E2003412" is refused by the exclude and "30340000" by the missing
// include. A tag exactly at the minimum RSSI passes.
bool ReadFilter::Admits(const rfid::protocol::payloads::Tag& tag) const {
  if (rssiMin_ && !(tag.RSSI >= *rssiMin_)) return false;
  const auto matches = [&tag](const std::string& prefix) { return StartsWith(tag.EPC, prefix); };
  if (!include_.empty() && std::none_of(include_.begin(), include_.end(), matches)) return false;
  return std::none_of(exclude_.begin(), exclude_.end(), matches);
}

common::Error ValidateScanReport(const google::protobuf::Struct& config) {
  if (const google::protobuf::Value* mode = Find(config, kScanReportKey);
      mode != nullptr && !ModeOf(*mode)) {
    return Refused(kScanReportKey, "\"reads\", \"unique\" or \"records\"");
  }
  if (common::Error err = ValidatePrefixes(config, kEpcIncludeKey)) return err;
  if (common::Error err = ValidatePrefixes(config, kEpcExcludeKey)) return err;
  // Infinity and NaN are numbers to protobuf, so finiteness is tested separately.
  if (const google::protobuf::Value* rssi = Find(config, kRssiMinKey);
      rssi != nullptr && (!rssi->has_number_value() || !std::isfinite(rssi->number_value()))) {
    return Refused(kRssiMinKey, "a number of dBm");
  }
  if (const google::protobuf::Value* stable = Find(config, kStableAfterKey); stable != nullptr) {
    if (!stable->has_number_value() || !(stable->number_value() > 0)) {
      return Refused(kStableAfterKey, "a number of milliseconds, more than 0");
    }
    const google::protobuf::Value* mode = Find(config, kScanReportKey);
    // A bad mode was refused at the top, so what remains here is a missing key or a known mode.
    // Both a missing key and "reads" refuse stable_after.
    if (mode == nullptr || ModeOf(*mode).value_or(ScanReportMode::Reads) == ScanReportMode::Reads) {
      return Refused(kStableAfterKey, "given with \"scan_report\": \"unique\" or \"records\"");
    }
  }
  if (const google::protobuf::Value* presence = Find(config, kPresenceKey); presence != nullptr) {
    // A presence that is no structure and a structure without depart_after both end as null, so
    // the one test below covers them.
    const google::protobuf::Value* departAfter =
        presence->has_struct_value() ? Find(presence->struct_value(), kDepartAfterKey) : nullptr;
    if (departAfter == nullptr || !departAfter->has_number_value() ||
        !(departAfter->number_value() >= static_cast<double>(kLeastDepartAfter.count()))) {
      return Refused(kPresenceKey, "{\"depart_after\": a number of milliseconds, 100 or more}");
    }
  }
  return {};
}

ScanReportSettings ScanReportOf(const google::protobuf::Struct& config) {
  ScanReportSettings settings;
  if (const google::protobuf::Value* mode = Find(config, kScanReportKey)) {
    settings.mode = ModeOf(*mode).value_or(ScanReportMode::Reads);
  }
  std::optional<double> rssiMin;
  if (const google::protobuf::Value* rssi = Find(config, kRssiMinKey);
      rssi != nullptr && rssi->has_number_value()) {
    rssiMin = rssi->number_value();
  }
  settings.filter =
      ReadFilter(PrefixesOf(config, kEpcIncludeKey), PrefixesOf(config, kEpcExcludeKey), rssiMin);
  // The mode is not looked at here; only ValidateScanReport ties stable_after to "unique" or
  // "records".
  if (const google::protobuf::Value* stable = Find(config, kStableAfterKey);
      stable != nullptr && stable->has_number_value() && stable->number_value() > 0) {
    // Rounded up because zero means never: 0.4 becomes 1 ms, where truncation would switch the
    // early end off. The cap of 86400000 is applied before the cast so that the value fits the
    // integer.
    settings.stableAfter = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(std::ceil(stable->number_value()), kLongestMillis)));
  }
  if (const google::protobuf::Value* presence = Find(config, kPresenceKey);
      presence != nullptr && presence->has_struct_value()) {
    const google::protobuf::Value* departAfter = Find(presence->struct_value(), kDepartAfterKey);
    // A time below the minimum, such as 99, leaves departAfter unset and presence events off,
    // while 100.5 becomes 101.
    if (departAfter != nullptr && departAfter->has_number_value() &&
        departAfter->number_value() >= static_cast<double>(kLeastDepartAfter.count())) {
      settings.departAfter = std::chrono::milliseconds(static_cast<std::int64_t>(
          std::min(std::ceil(departAfter->number_value()), kLongestMillis)));
    }
  }
  return settings;
}

}  // namespace rfid_agent::device
