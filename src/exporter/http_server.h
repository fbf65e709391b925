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
  // Largest request head taken; a longer one is answered 431.
  std::size_t maxRequestBytes = 8 * 1024;
  // Time a client has for each step: sending its request (else it is answered 408), taking
  // the answer, and closing its end afterwards.
  std::chrono::milliseconds stepTimeout{5000};
  // Clients served at once; further ones wait in the listen queue.
  std::size_t maxClients = 16;
};

// A small HTTP/1.0 server: one thread polls the listening socket and every client, so no client
// can hold up another for longer than a step, nor the server's end at all. Each connection
// carries one request and is closed after the answer. Methods other than GET and HEAD are
// answered 405, anything that is no HTTP/1.x request 400.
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
