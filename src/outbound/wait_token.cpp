#include "outbound/wait_token.h"

#include "common/catalogue.h"

namespace rfid_agent::outbound {

void Token::Done(const api::Ack* ack, const common::Error& error) {
  {
    const std::lock_guard lock(mutex_);
    if (done_) return;
    if (error) {
      const bool keepStatus =
          ack != nullptr && ack->status() != api::SUCCESS && ack->status() != api::UNKNOWN;
      ack_.set_status(keepStatus ? ack->status() : api::FAILURE);
      ack_.set_msg(error.Message());
    } else if (ack != nullptr) {
      ack_ = *ack;
    }
    done_ = true;
  }
  complete_.notify_all();
}

bool Token::Complete() const {
  const std::lock_guard lock(mutex_);
  return done_;
}

api::Ack Token::Wait(std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    // A wait of a century or more is a wait without a timer (and cannot overflow the clock).
    constexpr auto kForever = std::chrono::hours(24 * 365 * 100);
    if (timeout >= kForever) {
      complete_.wait(lock, [this] { return done_; });
      return ack_;
    }
    if (complete_.wait_for(lock, timeout, [this] { return done_; })) return ack_;
  }
  // The timer expired first: the call goes on, its reply is ignored.
  Done(nullptr, common::ErrTimedOut);
  const std::lock_guard lock(mutex_);
  return ack_;
}

bool Token::Await(const common::ContextPtr& ctx) {
  const common::Registration wake = ctx->OnDone([this] {
    const std::lock_guard lock(mutex_);
    complete_.notify_all();
  });
  std::unique_lock lock(mutex_);
  complete_.wait(lock, [&] { return done_ || ctx->Done(); });
  return done_;
}

std::shared_ptr<Token> NewToken() {
  return std::make_shared<Token>();
}

}  // namespace rfid_agent::outbound
