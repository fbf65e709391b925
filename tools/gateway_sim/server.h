#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include <memory>
#include <optional>
#include <string>

#include "gateway/gateway.grpc.pb.h"
#include "gateway_sim/command_stream.h"
#include "gateway_sim/gateway_sim.h"
#include "gateway_sim/json_lines.h"

namespace rfid_agent::gateway_sim {

// The gRPC face of the gateway double: admits each call by its metadata, records it in the
// double's log and answers as the double is set to (held, delayed, refused). The command stream
// runs on a callback reactor per connection; the unary calls on gRPC's sync threads.
class Server final
    : public gateway::Gateway::WithCallbackMethod_ReceiveCommand<gateway::Gateway::Service> {
  using Base = gateway::Gateway::WithCallbackMethod_ReceiveCommand<gateway::Gateway::Service>;

 public:
  explicit Server(GatewaySim& sim) : sim_(sim) {}

  using Base::ReceiveCommand;
  CommandReactor* ReceiveCommand(grpc::CallbackServerContext* context) override;
  grpc::Status SendValueUpdate(grpc::ServerContext* context, const gateway::Update* request,
                               api::Ack* reply) override;
  grpc::Status SendActionResponse(grpc::ServerContext* context,
                                  const gateway::ActionResponse* request, api::Ack* reply) override;
  grpc::Status SendEventTrigger(grpc::ServerContext* context, const gateway::Trigger* request,
                                api::Ack* reply) override;
  grpc::Status SendAsyncCommandRequest(grpc::ServerContext* context,
                                       const gateway::CommandRequest* request,
                                       api::Ack* reply) override;
  grpc::Status SendSyncCommandRequest(grpc::ServerContext* context,
                                      const gateway::CommandRequest* request,
                                      grpc::ServerWriter<gateway::AgentCommand>* writer) override;

  std::unique_ptr<grpc::Server> server;

 private:
  // Nothing when the call's metadata is accepted; else records the refusal and returns it.
  std::optional<grpc::Status> admit(const std::string& method, const Metadata& metadata);
  void record(EventKind kind, std::string method, Metadata metadata,
              const google::protobuf::Message& request);
  grpc::Status unary(EventKind kind, const std::string& method, grpc::ServerContext& context,
                     const google::protobuf::Message& request, api::Ack& reply);

  GatewaySim& sim_;
};

}  // namespace rfid_agent::gateway_sim
