#pragma once

// The command stream as the agent reads it: bytes, decoded by the agent itself. gRPC's typed
// stream reports a command that does not parse (a string that is not UTF-8, a structure nested
// too deep) as a failed read, the same as the stream's end, while the call itself stays open;
// reading bytes lets the stream tell the two apart and end the connection with a clear cause.
// What travels on the wire is the same as with the generated stub.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace rfid_agent::rpc {

using RawCommandStream = grpc::ClientReaderWriter<api::Ack, grpc::ByteBuffer>;

// Opens Gateway.ReceiveCommand on the channel with the context, as the generated stub would.
// The channel must outlive the stream.
std::unique_ptr<RawCommandStream> OpenCommandStream(const std::shared_ptr<grpc::Channel>& channel,
                                                    grpc::ClientContext& context);

// Decodes one command read from the stream, with protobuf's own limits. A command that does not
// parse gives INTERNAL, naming its size; the buffer is consumed either way.
grpc::Status DecodeCommand(grpc::ByteBuffer& bytes, gateway::AgentCommand& command);

}  // namespace rfid_agent::rpc
