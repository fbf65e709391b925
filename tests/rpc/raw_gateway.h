#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common.pb.h"
#include "common/mutex.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace rfid_agent::rpc::testing {

// A gateway double whose command stream writes whatever bytes it is given, so that a test can
// send the agent a command it cannot decode. A real in-process server on 127.0.0.1; it serves
// ReceiveCommand only and keeps each stream's Acks, greeting included.
class RawGateway {
 public:
  RawGateway();
  ~RawGateway();
  RawGateway(const RawGateway&) = delete;
  RawGateway& operator=(const RawGateway&) = delete;

  // The port it listens on.
  int Port() const { return port_; }

  // The wire form of a command.
  static std::string Bytes(const gateway::AgentCommand& command);
  // Queues the bytes on stream number `stream` (0 is the first); false once it has ended.
  bool Send(std::size_t stream, std::string bytes);

  bool WaitForStreams(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until stream number `stream` has at least `count` Acks (the greeting counts).
  bool WaitForAcks(std::size_t stream, std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until stream number `stream` has ended.
  bool WaitForEnd(std::size_t stream, std::chrono::milliseconds timeout) const;
  std::vector<api::Ack> Acks(std::size_t stream) const;

  // What one stream is; shared with its reactor. Guarded by the gateway's lock.
  struct Stream;
  struct State;

 private:
  class Service;

  const std::shared_ptr<State> state_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace rfid_agent::rpc::testing
