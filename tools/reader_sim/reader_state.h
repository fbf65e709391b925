#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "rfid/protocol/command.h"
#include "rfid/protocol/payloads/payloads.h"

namespace rfid_agent::reader_sim {

namespace payloads = rfid::protocol::payloads;
using payloads::Bytes;
using payloads::ByteView;
using rfid::protocol::Command;
using rfid::protocol::State;

inline constexpr std::size_t kEpcSize = 12;
inline constexpr std::size_t kUserMemorySize = 64;

// One tag in the simulated field.
struct SimTag {
  std::array<std::uint8_t, kEpcSize> epc{};
  std::uint16_t pc = 0x3000;
  // Signal strength in tenths of dBm.
  std::int16_t rssi = -553;

  std::string EpcText() const;
};

// A tag from its EPC text (24 hexadecimal digits); false when the text is not one.
bool ParseTag(const std::string& epc, SimTag& tag);

// A signal strength in dBm as the tag frame carries it: tenths of dBm, rounded, a signed
// 16-bit number. False when dBm is not a finite number those bytes hold (-3276.8 .. 3276.7).
bool DbmToTenths(double dbm, std::int16_t& tenths);

// The encoded packet: header, command, state, body, end byte.
Bytes EncodeFrame(Command command, State state, ByteView body);
// The 17-byte tag body of a search answer.
Bytes TagBody(const SimTag& tag);

class FieldTimeline;
class FieldView;

// What the simulated reader remembers: settings and each tag's user memory. Shared by every
// connection to one simulated reader.
class ReaderState {
 public:
  // A fixed population of tags.
  explicit ReaderState(std::vector<SimTag> tags);
  // The tags of a field script, in the field from StartField on as the script says.
  explicit ReaderState(std::shared_ptr<const FieldTimeline> field);
  ~ReaderState();

  // The field script's time zero; before it the scripted field is empty.
  void StartField(std::chrono::steady_clock::time_point start);

  // The answer body and state to a request; the tag population is read for single searches.
  struct Answer {
    State state = State::StateOk;
    Bytes body;
  };
  Answer Handle(Command command, ByteView body);

  // The fixed population, or every tag the field script names.
  std::vector<SimTag> Tags() const;
  payloads::Power Power() const;
  payloads::RegionCode Region() const;
  std::vector<float> Frequencies() const;
  payloads::Mode SearchMode() const;
  Bytes UserMemory(const std::string& epc) const;
  void SetUserMemory(const std::string& epc, const Bytes& data);

 private:
  // The tag a filter selects: EPC bytes compared from the filter's address on; the first tag
  // when there is no filter. Among the tags in the field now, with a field script.
  const SimTag* selectLocked(const std::optional<payloads::Filter>& filter)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Brings the scripted field up to now.
  void advanceFieldLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Answer readMemoryLocked(ByteView body) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Answer writeMemoryLocked(ByteView body) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable common::Mutex mutex_;
  std::vector<SimTag> tags_;  // fixed at construction
  // The scripted field, replayed as requests come; null for a fixed population.
  const std::unique_ptr<FieldView> field_ ABSL_PT_GUARDED_BY(mutex_);
  std::optional<std::chrono::steady_clock::time_point> field_start_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, Bytes> memory_ ABSL_GUARDED_BY(mutex_);
  payloads::Power power_ ABSL_GUARDED_BY(mutex_);
  payloads::RegionCode region_ ABSL_GUARDED_BY(mutex_) = payloads::RegionCode::RegEurope;
  std::vector<float> frequencies_ ABSL_GUARDED_BY(mutex_){865.7F, 866.3F, 866.9F, 867.5F};
  payloads::Mode mode_ ABSL_GUARDED_BY(mutex_) = payloads::Mode::PassthroughSearchMode;
  std::size_t next_single_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace rfid_agent::reader_sim
