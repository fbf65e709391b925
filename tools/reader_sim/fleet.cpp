/*
 * Builds a set of simulated readers from one set of options and runs them as a unit. Make turns
 * the base address into one address for each reader, creates the loops and deals the readers out
 * over them. Start then opens the listeners in order, and Stop, which the destructor also calls,
 * closes them.
 */
#include "reader_sim/fleet.h"

#include <algorithm>

#include "rfid/connector.h"

namespace rfid_agent::reader_sim {

common::Result<std::vector<std::string>> FleetAddresses(std::string_view first, int count) {
  const std::string range = std::to_string(count) + " readers from " + std::string(first);
  if (count < 1) return common::Error::New(range + ": there must be one at least");
  // Returned unparsed: for a lone reader, a bad address first shows in ReaderSim::Start.
  if (count == 1) return std::vector<std::string>{std::string(first)};
  const std::optional<rfid::IPv4> ip = rfid::ParseIPv4(first);
  if (!ip || (*ip)[0] != 127) {
    return common::Error::New(range + ": a fleet's addresses are loopback ones, 127.0.0.0/8");
  }
  const int low = (*ip)[3];
  const int high = low + count - 1;
  if (low < 1 || high > 254) {
    return common::Error::New(range + ": the last number goes from " + std::to_string(low) +
                              " to " + std::to_string(high) + ", outside 1..254");
  }
  std::vector<std::string> addresses;
  const std::string prefix = std::to_string((*ip)[0]) + "." + std::to_string((*ip)[1]) + "." +
                             std::to_string((*ip)[2]) + ".";
  for (int last = low; last <= high; ++last)
    addresses.push_back(prefix + std::to_string(last));
  return addresses;
}

Options FleetMember(const Options& base, int index, std::string address) {
  Options options = base;
  options.address = std::move(address);
  options.seed = base.seed + static_cast<std::uint32_t>(index);
  return options;
}

Fleet::~Fleet() {
  Stop();
}

common::Error Fleet::Make(const Options& base, int count, int loops,
                          const std::function<void(int, Options&)>& adjust) {
  common::Result<std::vector<std::string>> addresses = FleetAddresses(base.address, count);
  if (!addresses.ok()) return addresses.error();
  Stop();
  // Readers go before the loops they run on.
  readers_.clear();
  loops_.clear();
  for (int i = 0; i < std::max(1, loops); ++i)
    loops_.push_back(std::make_shared<SimLoop>());
  for (int i = 0; i < count; ++i) {
    Options options = FleetMember(base, i, (*addresses)[static_cast<std::size_t>(i)]);
    if (adjust) adjust(i, options);
    // With 2 loops, readers 0, 2 and 4 share the first, 1 and 3 the second.
    readers_.push_back(std::make_unique<ReaderSim>(
        std::move(options), loops_[static_cast<std::size_t>(i) % loops_.size()]));
  }
  return {};
}

common::Error Fleet::Start() {
  for (const auto& reader : readers_) {
    if (common::Error error = reader->Start()) {
      Stop();
      // A lone reader's error needs no address to tell whose it is.
      if (readers_.size() == 1) return error;
      return common::Error::New(reader->Address() + ": " + error.Message());
    }
  }
  return {};
}

void Fleet::Stop() {
  for (const auto& reader : readers_)
    reader->Stop();
}

}  // namespace rfid_agent::reader_sim
