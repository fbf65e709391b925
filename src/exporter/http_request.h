#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rfid_agent::exporter {

// The head of an HTTP/1.x request, as far as the endpoint needs it.
struct RequestHead {
  enum class Status { Incomplete, Complete, Malformed };
  Status status = Status::Incomplete;
  std::string method;
  // The target without its query or fragment.
  std::string path;
  // Complete only: the bytes of the head, up to and including its closing blank line.
  std::size_t length = 0;
};

// Reads the request line and checks the header lines of what a client has sent so far.
// Incomplete until the blank line that ends the head; Malformed as soon as a complete line is
// wrong, so a client sending garbage is answered without waiting for more.
RequestHead ParseRequestHead(std::string_view received);

}  // namespace rfid_agent::exporter
