#pragma once

#include <cstdint>
#include <thread>

#include "common/unique_fd.h"
#include "common/wake_fd.h"

namespace rfid_agent::reader_check::testing {

// A TCP listener on 127.0.0.1 that is no reader: it answers whatever a connection sends with
// text that holds no frame of the reader protocol, as a web server on the port would, and keeps
// the link open.
class JunkListener {
 public:
  JunkListener();
  ~JunkListener();
  JunkListener(const JunkListener&) = delete;
  JunkListener& operator=(const JunkListener&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  void serve(const std::stop_token& stop);

  common::UniqueFd listener_;
  common::WakeFd wake_;
  std::uint16_t port_ = 0;
  std::jthread thread_;  // last: started after the rest, joined before it goes
};

}  // namespace rfid_agent::reader_check::testing
