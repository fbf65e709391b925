#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rfid_agent::protoutils {

// The value of a list property that encodes itself when it is sent, not when it is reported:
// a report names the list and how many entries it holds, and the encoding, done once on the
// sending thread, carries the entries as they are then. Implementations are thread-safe: one
// thread adds to the list while another encodes it.
class EncodedList {
 public:
  virtual ~EncodedList() = default;

  // How many entries the list holds.
  virtual std::size_t Size() const = 0;
  // The encoding of api.ValueUpdated {timestamp, Value {list_value: the first count entries}}.
  // count is capped at Size().
  virtual std::string EncodeValueUpdated(std::int64_t timestamp, std::size_t count) const = 0;
};

}  // namespace rfid_agent::protoutils
