#include "e2e/bare_rate.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "e2e/clock.h"
#include "gateway/gateway.grpc.pb.h"

namespace rfid_agent::bench {
namespace {

// Thing 0 is no reader of the run, so the double's record ignores these updates.
gateway::Update SmallUpdate() {
  api::ValueUpdated value;
  value.set_timestamp(1'700'000'000'000);
  value.mutable_value()->set_string_value("bare");
  gateway::Update update;
  gateway::Delta* delta = update.add_deltas();
  delta->mutable_id()->set_thingid(0);
  delta->mutable_id()->set_name("bench");
  delta->set_type(gateway::Delta::READ);
  delta->set_value(value.SerializeAsString());
  return update;
}

}  // namespace

BareRate MeasureBareRate(int port, std::chrono::milliseconds duration) {
  const auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  const auto stub = gateway::Gateway::NewStub(channel);
  const gateway::Update request = SmallUpdate();
  BareRate rate;

  // One warm-up call opens the connection outside the timed part.
  const auto call = [&] {
    grpc::ClientContext context;
    api::Ack reply;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    grpc::Status status;
    stub->async()->SendValueUpdate(&context, &request, &reply, [&](grpc::Status s) {
      const std::lock_guard lock(mutex);
      status = std::move(s);
      done = true;
      done_signal.notify_one();
    });
    std::unique_lock lock(mutex);
    done_signal.wait(lock, [&] { return done; });
    return status.ok();
  };
  if (!call()) {
    rate.failed = 1;
    return rate;
  }
  const TimePoint start = Clock::now();
  const TimePoint end = start + duration;
  while (Clock::now() < end) {
    if (call()) {
      ++rate.calls;
    } else {
      ++rate.failed;
    }
  }
  rate.seconds = ToSeconds(Clock::now() - start);
  return rate;
}

}  // namespace rfid_agent::bench
