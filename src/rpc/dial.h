#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "rpc/gateway_security.h"

namespace rfid_agent::rpc {

// The gateway connection's settings: keepalive pings after 180 s without activity, 30 s to
// answer them, pings also without open calls; a subchannel pool of its own, so that a new
// connection never reuses an earlier one.
grpc::ChannelArguments ConnectionArguments();

// A dial that failed once the connection was tried (not one that was cancelled or timed out).
// Beside the error text it may name the likely cause in the agent's own terms, where gRPC's
// reason points at one: the agent and the gateway disagreeing about TLS.
class DialFailure final : public common::ErrorObject {
 public:
  DialFailure(std::string message, std::string likelyCause)
      : message_(std::move(message)), likelyCause_(std::move(likelyCause)) {}
  std::string Message() const override { return message_; }
  // Empty when gRPC's reason is not recognised.
  const std::string& LikelyCause() const { return likelyCause_; }

 private:
  std::string message_;
  std::string likelyCause_;
};

// Opens a connection to address (host:port), plaintext or TLS as security says, and blocks
// until it is ready. Fails at once when the gateway cannot be reached (refused, unreachable) or
// its TLS handshake fails (the error then says why), when context ends, or when the connection
// is not ready within timeout. A failure of the first two kinds is a DialFailure.
common::Result<std::shared_ptr<grpc::Channel>> Dial(const common::ContextPtr& context,
                                                    const std::string& address,
                                                    std::chrono::nanoseconds timeout,
                                                    const GatewaySecurity& security = {});

}  // namespace rfid_agent::rpc
