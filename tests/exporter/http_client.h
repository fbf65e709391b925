#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace rfid_agent::testing {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string raw;
};

// Opens a connection to host:port (a loopback address) and sends nothing; invalid on failure.
common::UniqueFd ConnectTo(const std::string& address);

// Sends the bytes as given and reads until the server closes the connection or the time is up.
HttpReply SendRaw(const std::string& address, std::string_view request,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(900));

HttpReply HttpGet(const std::string& address, const std::string& path);

// Reads an open connection until the server closes it or the time is up.
HttpReply Receive(const common::UniqueFd& fd,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(900));

}  // namespace rfid_agent::testing
