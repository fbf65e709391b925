#pragma once

#include <grpcpp/client_context.h>

#include <string>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/error.h"

namespace rfid_agent::rpc {

// The call metadata of the agent, in the order it is sent.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The six pairs sent with every call: protocol_version, type, id, token, controller-id and
// controller-secret (the last two even when empty).
Metadata AgentMetadata(const common::Config& config);

// An error when a value cannot travel as call metadata (gRPC accepts printable ASCII only).
// The error names the key, never the value: two of them are secrets.
common::Error CheckMetadata(const Metadata& metadata);

// Attaches the metadata to a call.
void AttachMetadata(const Metadata& metadata, grpc::ClientContext& context);

}  // namespace rfid_agent::rpc
