#include "rpc/dial.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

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

common::Result<std::shared_ptr<grpc::Channel>> Dial(const common::ContextPtr& context,
                                                    const std::string& address,
                                                    std::chrono::nanoseconds timeout) {
  const auto [dialContext, release] = common::WithTimeout(context, timeout);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), ConnectionArguments());
  // The channel's state is watched in short slices so that cancellation is seen promptly.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        release();
        return channel;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        release();
        return common::Error::New("connection to " + address + " failed");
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
