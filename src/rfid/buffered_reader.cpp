#include "rfid/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace rfid_agent::rfid {

void BufferedReader::Consume(std::size_t count) {
  start_ += std::min(count, end_ - start_);
  if (start_ == end_) start_ = end_ = 0;
}

common::Error BufferedReader::Fill() {
  if (end_ == buffer_.size() && start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A full buffer is emptied by its user; reading nothing would look like no progress.
  if (end_ == buffer_.size()) Discard();
  common::Result<std::size_t> got =
      conn_.Read(std::span<std::uint8_t>(buffer_.data() + end_, buffer_.size() - end_));
  if (!got.ok()) return got.error();
  end_ += *got;
  return {};
}

}  // namespace rfid_agent::rfid
