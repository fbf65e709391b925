/*
 * Converts between host:port text and socket addresses, in both directions. Parsing splits the
 * text, checks the port, then lets square brackets alone decide between IPv6 and IPv4; every
 * failure returns the same error. Ports are in network byte order inside the structures and in
 * host order as text.
 */
#include "exporter/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>

namespace rfid_agent::exporter {

namespace {

// Begins with a verb because the caller puts the setting's name before it: "'metrics' expects
// host:port ...".
const common::Error ErrListenAddress =
    common::Error::New("expects host:port with a numeric IP address (for example 127.0.0.1:9464)");

// Takes the whole text or fails, so "80a" is refused, and writes port only on success. The wider
// unsigned lets 65536 be seen and refused instead of wrapping to 0.
bool ParsePort(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

common::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  // The last colon, since an IPv6 host has its own: "[::1]:9464" splits into "[::1]" and "9464".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return ErrListenAddress;
  std::string_view host = text.substr(0, colon);
  std::uint16_t port = 0;
  if (!ParsePort(text.substr(colon + 1), port)) return ErrListenAddress;

  ListenAddress parsed;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string bare(host.substr(1, host.size() - 2));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) != 1) return ErrListenAddress;
    std::memcpy(&parsed.address, &v6, sizeof v6);
    parsed.length = sizeof v6;
    return parsed;
  }
  // An IPv6 host without brackets ends up here too and is refused by inet_pton.
  const std::string bare(host);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  if (::inet_pton(AF_INET, bare.c_str(), &v4.sin_addr) != 1) return ErrListenAddress;
  std::memcpy(&parsed.address, &v4, sizeof v4);
  parsed.length = sizeof v4;
  return parsed;
}

std::string AddressText(const sockaddr_storage& address) {
  std::array<char, INET6_ADDRSTRLEN> host{};
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host.data(), host.size());
    return "[" + std::string(host.data()) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  sockaddr_in v4{};
  std::memcpy(&v4, &address, sizeof v4);
  ::inet_ntop(AF_INET, &v4.sin_addr, host.data(), host.size());
  return std::string(host.data()) + ":" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace rfid_agent::exporter
