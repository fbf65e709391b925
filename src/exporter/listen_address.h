#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace rfid_agent::exporter {

// Where the metrics endpoint listens: a numeric IP address and a port (0: one the system picks).
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Reads "host:port" with a numeric IPv4 host (127.0.0.1:9464) or a bracketed IPv6 host
// ([::1]:9464). Names are not resolved: the endpoint never waits on a name server.
common::Result<ListenAddress> ParseListenAddress(std::string_view text);

// host:port of a socket address, IPv6 hosts in brackets.
std::string AddressText(const sockaddr_storage& address);

}  // namespace rfid_agent::exporter
