#include "rpc/dial.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>

namespace rfid_agent::rpc {

grpc::ChannelArguments ConnectionArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 180'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 30'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

namespace {

// Why a channel in TRANSIENT_FAILURE failed, as gRPC tells a call on it: a call that does not
// wait for the channel fails at once with the last connection error (a refused connection, a
// failed handshake, a certificate that does not verify). The call names no method of the
// gateway and carries no metadata, so even a channel that has just become ready sends nothing
// that matters. The completion queue is this thread's own and drained before it goes.
std::string FailureReason(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  grpc::CompletionQueue queue;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  grpc::Status status;
  {
    const std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
        stub.PrepareUnaryCall(&context, "/rfid_agent.Dial/Reason", request, &queue);
    call->StartCall();
    call->Finish(&reply, &status, &status);
    void* tag = nullptr;
    bool ok = false;
    (void)queue.Next(&tag, &ok);
  }
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
  return status.error_message();
}

}  // namespace

common::Result<std::shared_ptr<grpc::Channel>> Dial(const common::ContextPtr& context,
                                                    const std::string& address,
                                                    std::chrono::nanoseconds timeout,
                                                    const GatewaySecurity& security) {
  const auto [dialContext, release] = common::WithTimeout(context, timeout);
  grpc::ChannelArguments arguments = ConnectionArguments();
  ApplySecurity(security, arguments);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(address, ChannelCredentials(security), arguments);
  // The channel's state is watched in short slices so that cancellation is seen promptly.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        release();
        return channel;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN: {
        release();
        if (!security.tls) return common::Error::New("connection to " + address + " failed");
        // Over TLS the cause is worth telling: a refused connection and a certificate the
        // agent does not trust need different remedies.
        return common::Error::New("connection to " + address +
                                  " failed: " + FailureReason(channel));
      }
      case GRPC_CHANNEL_IDLE:
        // Leaves idle only when asked again.
        state = channel->GetState(/*try_to_connect=*/true);
        if (state != GRPC_CHANNEL_IDLE) continue;
        break;
      case GRPC_CHANNEL_CONNECTING:
        break;
    }
    if (dialContext->Done()) {
      common::Error err = dialContext->Err();
      release();
      return err;
    }
    if (channel->WaitForStateChange(state, std::chrono::system_clock::now() + kSlice)) {
      state = channel->GetState(/*try_to_connect=*/true);
    }
  }
}

}  // namespace rfid_agent::rpc
