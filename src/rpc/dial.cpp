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

// What gRPC's reason says in the agent's terms, when it tells of a TLS mismatch. Only two answers
// are read, both seen on loopback against gateway-sim: a TLS gateway hangs up on the plaintext
// HTTP/2 preface without a byte (an HTTP/2 gateway always answers with its settings first), and
// an HTTP/2 gateway's settings frame is no TLS record to the agent's handshake.
std::string LikelyCause(bool tls, const std::string& reason) {
  if (!tls && reason.find("Socket closed") != std::string::npos) {
    return "the gateway closed the connection before answering: it may expect TLS, and "
           "gateway-tls is off";
  }
  if (tls && reason.find("wrong version number") != std::string::npos) {
    return "the gateway does not answer in TLS: it seems to speak plaintext, and gateway-tls "
           "is on";
  }
  return {};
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
        const std::string reason = FailureReason(channel);
        std::string likelyCause = LikelyCause(security.tls, reason);
        // Over TLS the reason is worth telling: a refused connection and a certificate the
        // agent does not trust need different remedies. Plaintext keeps its short text.
        std::string message = "connection to " + address + " failed";
        if (security.tls) message += ": " + reason;
        return common::Error(
            std::make_shared<const DialFailure>(std::move(message), std::move(likelyCause)));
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
