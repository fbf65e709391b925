#pragma once

// A fleet of simulated readers in one process: consecutive loopback addresses, one tag field
// each, all served by shared loops.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "reader_sim/reader_sim.h"
#include "reader_sim/sim_loop.h"

namespace rfid_agent::reader_sim {

// The addresses of count readers from first on, counted up in the last octet: first itself for
// one reader (any IPv4 address, as a single reader takes); for more, first must be a loopback
// address (127.0.0.0/8) whose last octet is at least 1, and the last reader's last octet at most
// 254, so that a fleet stays on loopback and never reaches a broadcast-like .255 or wraps into
// the next block. An error names the range that was refused.
common::Result<std::vector<std::string>> FleetAddresses(std::string_view first, int count);

// The options of reader index (from 0) of a fleet made from base: its address, and a seed of its
// own (base seed + index), so that each reader streams its own tags.
Options FleetMember(const Options& base, int index, std::string address);

// count readers on consecutive addresses from base.address (see FleetAddresses), each
// configured as FleetMember says, spread in turn over loops shared event loops (at least one).
// Nothing runs until Start.
class Fleet {
 public:
  Fleet() = default;
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;
  // Stops every reader, then the loops.
  ~Fleet();

  // Makes the readers; an error (and no readers) when the address range is refused. adjust, when
  // set, may change each reader's options (by index) before it is made.
  [[nodiscard]] common::Error Make(const Options& base, int count, int loops,
                                   const std::function<void(int, Options&)>& adjust = nullptr);
  // Starts every reader in order; the first failure stops the ones started and is returned.
  [[nodiscard]] common::Error Start();
  void Stop();

  std::vector<std::unique_ptr<ReaderSim>>& Readers() { return readers_; }

 private:
  std::vector<std::shared_ptr<SimLoop>> loops_;
  std::vector<std::unique_ptr<ReaderSim>> readers_;
};

}  // namespace rfid_agent::reader_sim
