#pragma once

#include <chrono>
#include <vector>

#include "common/result.h"
#include "gateway/gateway.pb.h"
#include "rpc/grpc_client.h"

namespace rfid_agent::rpc {

// SendSyncCommandRequest on the client's connection: collects the streamed commands until the
// stream ends, the connection ends or the timeout passes; the last two return what was
// collected, without error.
common::Result<std::vector<gateway::AgentCommand>> SyncCommandRequest(
    grpcClient& client, const gateway::CommandRequest& request, std::chrono::nanoseconds timeout);

}  // namespace rfid_agent::rpc
