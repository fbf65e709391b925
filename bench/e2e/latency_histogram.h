#pragma once

#include <cstdint>
#include <vector>

namespace rfid_agent::bench {

// Latencies in buckets 1 % wide, from 1 µs up; one entry can stand for many reads that share
// a latency, so millions of reads cost a few kilobytes. Quantiles are exact to the bucket.
class LatencyHistogram {
 public:
  void Add(double milliseconds, std::uint64_t count);
  // The latency below which the fraction q of the entries lie; 0 when empty.
  double Quantile(double q) const;
  double Max() const { return max_; }

 private:
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  double max_ = 0;
};

}  // namespace rfid_agent::bench
