#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <vector>

#include "common.pb.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"

namespace rfid_agent::outbound {

// What an outbound call hands its caller: later yields the gateway's Ack, or one made up from a
// failure or a timeout.
class WaitToken {
 public:
  virtual ~WaitToken() = default;
  // Blocks until the call completes or the timeout passes; a timeout completes the token with
  // FAILURE "took too long". Every waiter gets the same Ack.
  virtual api::Ack Wait(std::chrono::nanoseconds timeout) = 0;
  // Blocks until the call completes or ctx ends, and leaves the token as it is either way;
  // true when the call has completed.
  virtual bool Await(const common::ContextPtr& ctx) = 0;

  using Completion = std::function<void(const api::Ack& ack)>;
  // Calls completion once with the Ack when the call completes: at once, on this thread, when it
  // has completed already, else on the thread that completes it, which may be a gRPC callback
  // thread. So completion must be quick, must not block and must not drop the last reference of
  // a gRPC object: handing the news to the thread that acts on it (a post to a loop) is the use.
  virtual void OnComplete(Completion completion) = 0;
};

using WaitTokenPtr = std::shared_ptr<WaitToken>;

class Token final : public WaitToken {
 public:
  Token() = default;

  // Completes the token; only the first call has an effect and it never blocks. With an error
  // the Ack is FAILURE (or the given Ack's own failure status) with the error's text; without
  // one, the given Ack, or the empty Ack when none is given.
  void Done(const api::Ack* ack, const common::Error& error);
  bool Complete() const;

  api::Ack Wait(std::chrono::nanoseconds timeout) override;
  bool Await(const common::ContextPtr& ctx) override;
  void OnComplete(Completion completion) override;

 private:
  mutable common::Mutex mutex_;
  std::condition_variable complete_;
  bool done_ ABSL_GUARDED_BY(mutex_) = false;
  api::Ack ack_ ABSL_GUARDED_BY(mutex_);
  std::vector<Completion> completions_ ABSL_GUARDED_BY(mutex_);
};

std::shared_ptr<Token> NewToken();

}  // namespace rfid_agent::outbound
