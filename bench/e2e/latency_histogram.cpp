/*
 * Counts latencies in buckets whose edges grow by a fixed factor, so a quantile needs a walk over
 * the counts and not the single values. Add grows the vector just far enough for the highest
 * latency, so the last bucket is the one that holds max_.
 */
#include "e2e/latency_histogram.h"

#include <cmath>

namespace rfid_agent::bench {
namespace {

constexpr double kGrowth = 1.01;
constexpr double kFloorMs = 0.001;

std::size_t Bucket(double ms) {
  if (ms <= kFloorMs) return 0;
  // 1 ms gives 694.2, cut to 694, so it lands in bucket 695, whose upper edge is about 1.008 ms.
  return static_cast<std::size_t>(std::log(ms / kFloorMs) / std::log(kGrowth)) + 1;
}

// The upper edge of a bucket.
double Edge(std::size_t bucket) {
  return kFloorMs * std::pow(kGrowth, static_cast<double>(bucket));
}

}  // namespace

void LatencyHistogram::Add(double milliseconds, std::uint64_t count) {
  if (count == 0) return;
  const std::size_t bucket = Bucket(milliseconds);
  if (buckets_.size() <= bucket) buckets_.resize(bucket + 1, 0);
  buckets_[bucket] += count;
  count_ += count;
  if (milliseconds > max_) max_ = milliseconds;
}

double LatencyHistogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
    seen += buckets_[bucket];
    // The last bucket's edge can lie above the largest entry, so max_ answers for it.
    if (seen >= rank && seen > 0) return bucket + 1 == buckets_.size() ? max_ : Edge(bucket);
  }
  return max_;
}

}  // namespace rfid_agent::bench
