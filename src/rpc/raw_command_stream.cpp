#include "rpc/raw_command_stream.h"

#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>

namespace rfid_agent::rpc {

namespace {

// The method's path as the generated stub names it; the gateway serves it under this name.
constexpr char kReceiveCommand[] = "/gateway.Gateway/ReceiveCommand";

}  // namespace

std::unique_ptr<RawCommandStream> OpenCommandStream(const std::shared_ptr<grpc::Channel>& channel,
                                                    grpc::ClientContext& context) {
  // The generated stub makes its stream with this factory too, only typed to AgentCommand.
  const grpc::internal::RpcMethod method(kReceiveCommand, grpc::internal::RpcMethod::BIDI_STREAMING,
                                         channel);
  return std::unique_ptr<RawCommandStream>(
      grpc::internal::ClientReaderWriterFactory<api::Ack, grpc::ByteBuffer>::Create(
          channel.get(), method, &context));
}

grpc::Status DecodeCommand(grpc::ByteBuffer& bytes, gateway::AgentCommand& command) {
  const std::size_t size = bytes.Length();
  // The same decoding gRPC applies to a typed stream.
  if (grpc::SerializationTraits<gateway::AgentCommand>::Deserialize(&bytes, &command).ok()) {
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      fmt::format("command from the gateway does not parse ({} bytes)", size));
}

}  // namespace rfid_agent::rpc
