/*
 * Runs a small TCP server on one thread, which answers any data with a fixed HTTP reply. The
 * constructor binds a port picked by the system and starts the thread last; the thread then polls
 * the listener, the wake descriptor and the open links together. The destructor wakes and joins
 * it.
 */
#include "junk_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace rfid_agent::reader_check::testing {

JunkListener::JunkListener()
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), wake_(common::WakeFd::New()) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if (!listener_ || !wake_ || ::bind(listener_.Get(), raw, length) != 0 ||
      ::listen(listener_.Get(), 8) != 0 || ::getsockname(listener_.Get(), raw, &length) != 0) {
    throw std::runtime_error(std::string("junk listener: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

JunkListener::~JunkListener() {
  // The stop is requested before the signal so that the woken loop finds it set; poll has no
  // timeout, so join would otherwise wait forever.
  thread_.request_stop();
  wake_.Signal();
  thread_.join();
}

void JunkListener::serve(const std::stop_token& stop) {
  // No 0xA0 byte: nothing in it can start a frame.
  constexpr std::string_view kAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  std::vector<common::UniqueFd> links;
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds = {{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    for (const common::UniqueFd& link : links)
      fds.push_back({link.Get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Entry i belongs to links[i - 2]. Links are removed and added only after this loop, which
    // keeps the indexes matched.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char request[512];
      if (::recv(fds[i].fd, request, sizeof request, 0) > 0) {
        (void)::send(fds[i].fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      } else {
        links[i - 2].Reset(-1);  // closed by the peer: polled no more, below
      }
    }
    std::erase_if(links, [](const common::UniqueFd& link) { return !link; });
    if ((fds[0].revents & POLLIN) != 0) {
      common::UniqueFd link(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (link) links.push_back(std::move(link));
    }
  }
}

}  // namespace rfid_agent::reader_check::testing
