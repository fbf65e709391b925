/*
 * Parses the head of an HTTP request from the bytes received so far. No state is kept between
 * calls: the caller passes the whole buffer again after each read, and parsing restarts at its
 * first byte. The request line is checked before the headers, whose contents are discarded.
 */
#include "exporter/http_request.h"

#include <algorithm>

namespace rfid_agent::exporter {

namespace {

bool IsMethod(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool IsTarget(std::string_view text) {
  return !text.empty() && text.front() == '/' && std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be refused without
    // the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
  });
}

// Makes the CR optional, so lines ending in a bare LF parse too.
std::string_view WithoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

RequestHead Malformed() {
  return {RequestHead::Status::Malformed, {}, {}, 0};
}

}  // namespace

RequestHead ParseRequestHead(std::string_view received) {
  const std::size_t firstEnd = received.find('\n');
  if (firstEnd == std::string_view::npos) return {};

  const std::string_view line = WithoutCr(received.substr(0, firstEnd));
  const std::size_t space1 = line.find(' ');
  // A missing first space passes npos on, so one test below covers both. "GET /a HTTP/1.1" gives 3
  // and 6.
  const std::size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos) {
    return Malformed();
  }
  const std::string_view method = line.substr(0, space1);
  const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = line.substr(space2 + 1);
  if (!IsMethod(method) || !IsTarget(target) || (version != "HTTP/1.0" && version != "HTTP/1.1")) {
    return Malformed();
  }

  // Header lines up to the blank one; each complete one needs a name and a colon.
  for (std::size_t start = firstEnd + 1; start < received.size();) {
    const std::size_t end = received.find('\n', start);
    if (end == std::string_view::npos) return {};
    const std::string_view header = WithoutCr(received.substr(start, end - start));
    if (header.empty()) {
      // Without a "?" or "#" the search gives npos, and substr keeps the whole target.
      return {RequestHead::Status::Complete, std::string(method),
              std::string(target.substr(0, target.find_first_of("?#"))), end + 1};
    }
    const std::size_t colon = header.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Malformed();
    start = end + 1;
  }
  return {};
}

}  // namespace rfid_agent::exporter
