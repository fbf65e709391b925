#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "rpc/gateway_security.h"

namespace rfid_agent::rpc {

// The gateway connection's settings: keepalive pings after 180 s without activity, 30 s to
// answer them, pings also without open calls; a subchannel pool of its own, so that a new
// connection never reuses an earlier one.
grpc::ChannelArguments ConnectionArguments();

// Opens a connection to address (host:port), plaintext or TLS as security says, and blocks
// until it is ready. Fails at once when the gateway cannot be reached (refused, unreachable) or
// its TLS handshake fails (the error then says why), when context ends, or when the connection
// is not ready within timeout.
common::Result<std::shared_ptr<grpc::Channel>> Dial(const common::ContextPtr& context,
                                                    const std::string& address,
                                                    std::chrono::nanoseconds timeout,
                                                    const GatewaySecurity& security = {});

}  // namespace rfid_agent::rpc
