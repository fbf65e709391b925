#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"
#include "common/wake_fd.h"
#include "exporter/listen_address.h"

namespace rfid_agent::exporter {

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Answers a GET or HEAD of path (the target without its query). Runs on the server's thread,
// so it must not block.
using HttpHandler = std::function<HttpResponse(std::string_view path)>;

struct HttpServerLimits {
  // Largest request head taken, its closing blank line included; a longer one is answered 431.
  std::size_t maxRequestBytes = 8 * 1024;
  // Time a client has for each step: sending its request head from connecting (else it is
  // answered 408 and closed), taking the answer, and closing its end afterwards. Short, so that
  // clients that send nothing give their slots back soon.
  std::chrono::milliseconds stepTimeout{2000};
  // Clients served at once.
  std::size_t maxClients = 16;
  // With every slot taken, a new client takes the slot of an idle one: first of a client that
  // has its answer and has not closed yet, else of the one connected longest that has been
  // connected this long without sending a whole head. Further clients wait in the listen queue.
  std::chrono::milliseconds idleAfter{500};
};

// A small HTTP/1.0 server: one thread polls the listening socket and every client, so no client
// can hold up another for longer than a step, nor the server's end at all, and idle clients
// cannot keep the slots from a client that asks. Each connection carries one request and is
// closed after the answer. Methods other than GET and HEAD are answered 405, anything that is
// no HTTP/1.x request 400.
class HttpServer {
 public:
  // Binds and listens, then serves until destroyed. The error says what failed, without the
  // address, which the caller knows.
  static common::Result<std::unique_ptr<HttpServer>> Listen(const ListenAddress& address,
                                                            HttpHandler handler,
                                                            HttpServerLimits limits = {});
  // Stops at once: clients still connected are dropped.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address listened on, with the port the system picked for port 0.
  const std::string& Address() const { return address_; }

 private:
  HttpServer(common::UniqueFd listener, common::WakeFd wake, std::string address,
             HttpHandler handler, HttpServerLimits limits);
  void serve(const std::stop_token& stop);

  const common::UniqueFd listener_;
  const common::WakeFd wake_;  // wakes the poll when the server is to stop
  const std::string address_;
  const HttpHandler handler_;
  const HttpServerLimits limits_;
  std::jthread thread_;  // last: stops and joins first
};

}  // namespace rfid_agent::exporter
