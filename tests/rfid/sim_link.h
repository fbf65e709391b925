#pragma once

// A link to a simulated reader over a plain socket, for the simulator's own tests: requests made
// and answers decoded by the reader protocol's own code.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/unique_fd.h"
#include "rfid/protocol/framing.h"
#include "rfid/protocol/packet.h"

namespace rfid_agent::reader_sim::sim_link {

namespace protocol = rfid::protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a frame of the reader said, decoded.
struct Answer {
  protocol::Command command;
  protocol::State state;
  std::optional<protocol::payloads::Tag> tag;
};

// A link to the simulated reader over a plain socket: requests made and answers decoded by
// the reader protocol's own code.
class Link {
 public:
  explicit Link(std::uint16_t port, const char* ip = "127.0.0.1")
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    connected_ =
        ::connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool Connected() const { return connected_; }

  bool Send(const protocol::Packet& request) {
    const common::Result<protocol::Bytes> bytes = request.MarshalBinary();
    return bytes.ok() && ::send(socket_.Get(), bytes->data(), bytes->size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes->size());
  }

  // The next frame; nothing when none came within the guard time.
  std::optional<Answer> Next() {
    const auto until = Clock::now() + 2s;
    for (;;) {
      const protocol::FrameSearch found = protocol::FindFrame(in_, false);
      if (found.length > 0) {
        const protocol::ByteView frame(in_.data() + found.skip, found.length);
        protocol::PacketPtr packet = protocol::NewEmptyPacket();
        const common::Error err = packet->UnmarshalBinary(frame);
        in_.erase(in_.begin(),
                  in_.begin() + static_cast<std::ptrdiff_t>(found.skip + found.length));
        if (err) ADD_FAILURE() << "undecodable frame: " << err.Message();
        Answer answer{packet->Command(), packet->Status(), std::nullopt};
        if (const auto* tag = protocol::PayloadAs<protocol::payloads::Tag>(*packet)) {
          answer.tag = *tag;
        }
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd readable{socket_.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      std::array<std::uint8_t, 4096> chunk{};
      const ssize_t got = ::recv(socket_.Get(), chunk.data(), chunk.size(), 0);
      if (got <= 0) return std::nullopt;
      in_.insert(in_.end(), chunk.begin(), chunk.begin() + got);
    }
  }

  // The next tag of a continuous search; nothing when another frame or none came.
  std::optional<protocol::payloads::Tag> NextTag() {
    const std::optional<Answer> answer = Next();
    if (!answer || answer->command != protocol::Command::SearchContinuous) return std::nullopt;
    return answer->tag;
  }

  // Stops the search and reads up to the stop's answer; false when it did not come.
  bool Stop() {
    if (!Send(*protocol::NewStopMultiSearch())) return false;
    for (;;) {
      const std::optional<Answer> answer = Next();
      if (!answer) return false;
      if (answer->command == protocol::Command::SearchStop) {
        return answer->state == protocol::State::StateOk;
      }
    }
  }

 private:
  common::UniqueFd socket_;
  bool connected_ = false;
  protocol::Bytes in_;
};

}  // namespace rfid_agent::reader_sim::sim_link
