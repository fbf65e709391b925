#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "rfid/protocol/payloads/payload.h"

namespace rfid_agent::rfid::protocol::payloads {

// Frequencies payload: a list of channel frequencies in MHz. Body: a count byte, then one
// 3-byte big-endian kHz value per entry.
class Frequencies final : public Payload {
 public:
  void AddFrequency(std::initializer_list<float> freq) { List.insert(List.end(), freq); }
  void AddFrequency(const std::vector<float>& freq) {
    List.insert(List.end(), freq.begin(), freq.end());
  }

  common::Result<Bytes> MarshalBinary() const override;
  // Appends to what the list already holds.
  common::Error UnmarshalBinary(ByteView data) override;
  std::string String() const override;

  std::vector<float> List;
};

}  // namespace rfid_agent::rfid::protocol::payloads
