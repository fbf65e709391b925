/*
 * Completes a token once and passes the same Ack to blocked waiters and registered completions.
 * Done stores the result under the mutex, then wakes waiters and runs completions outside it. Wait
 * completes the token itself on a timeout, whereas Await only watches.
 */
#include "outbound/wait_token.h"

#include "common/catalogue.h"

namespace rfid_agent::outbound {

void Token::Done(const api::Ack* ack, const common::Error& error) {
  std::vector<Completion> completions;
  api::Ack completed;
  {
    const common::MutexLock lock(mutex_);
    if (done_) return;
    if (error) {
      // An error never leaves a success behind: SUCCESS or UNKNOWN becomes FAILURE, while REJECTED
      // stays. The message is the error's in either case.
      const bool keepStatus =
          ack != nullptr && ack->status() != api::SUCCESS && ack->status() != api::UNKNOWN;
      ack_.set_status(keepStatus ? ack->status() : api::FAILURE);
      ack_.set_msg(error.Message());
    } else if (ack != nullptr) {
      ack_ = *ack;
    }
    done_ = true;
    // Taken out under the lock and run after it, so a completion may call back into this token
    // without deadlock.
    completions.swap(completions_);
    if (!completions.empty()) completed = ack_;
  }
  complete_.notify_all();
  for (const Completion& completion : completions)
    completion(completed);
}

void Token::OnComplete(Completion completion) {
  api::Ack completed;
  {
    const common::MutexLock lock(mutex_);
    // Checked under the mutex that Done holds while it sets done_, so a completion is either
    // queued before the swap or run here, never lost or run twice.
    if (!done_) {
      completions_.push_back(std::move(completion));
      return;
    }
    completed = ack_;
  }
  completion(completed);
}

bool Token::Complete() const {
  const common::MutexLock lock(mutex_);
  return done_;
}

api::Ack Token::Wait(std::chrono::nanoseconds timeout) {
  {
    common::MutexLock lock(mutex_);
    // A wait of a century or more is a wait without a timer (and cannot overflow the clock).
    constexpr auto kForever = std::chrono::hours(24 * 365 * 100);
    if (timeout >= kForever) {
      lock.Wait(complete_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return done_; });
      return ack_;
    }
    const bool done = lock.WaitFor(
        complete_, timeout, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return done_; });
    if (done) return ack_;
  }
  // The timer expired first: the call goes on, its reply is ignored.
  Done(nullptr, common::ErrTimedOut);
  // A real reply may have completed the token between the timeout and the Done above; that Done
  // then changed nothing, and the reply is returned.
  const common::MutexLock lock(mutex_);
  return ack_;
}

bool Token::Await(const common::ContextPtr& ctx) {
  const common::Registration wake = ctx->OnDone([this] {
    // Taking the mutex keeps the wake-up from falling between a waiter's check of ctx and its
    // sleep, where it would be missed.
    const common::MutexLock lock(mutex_);
    complete_.notify_all();
  });
  common::MutexLock lock(mutex_);
  lock.Wait(complete_,
            [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return done_ || ctx->Done(); });
  return done_;
}

std::shared_ptr<Token> NewToken() {
  return std::make_shared<Token>();
}

}  // namespace rfid_agent::outbound
