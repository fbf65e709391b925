#include "e2e/delay_pool.h"

namespace rfid_agent::bench {

DelayPool::DelayPool(int workers, std::chrono::milliseconds delay) : delay_(delay) {
  for (int i = 0; i < workers; ++i) {
    workers_.emplace_back([this](const std::stop_token& stop) { work(stop); });
  }
}

DelayPool::~DelayPool() {
  Stop();
}

void DelayPool::Submit(grpc::ServerUnaryReactor* call) {
  {
    const common::MutexLock lock(mutex_);
    if (!stopped_) {
      waiting_.push_back(call);
      wake_.notify_one();
      return;
    }
  }
  call->Finish(grpc::Status::OK);
}

void DelayPool::Stop() {
  std::deque<grpc::ServerUnaryReactor*> rest;
  {
    const common::MutexLock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    rest.swap(waiting_);
  }
  for (std::jthread& worker : workers_)
    worker.request_stop();
  wake_.notify_all();
  workers_.clear();  // joins; a worker holding a call answers it first
  for (grpc::ServerUnaryReactor* call : rest)
    call->Finish(grpc::Status::OK);
}

void DelayPool::work(const std::stop_token& stop) {
  while (true) {
    grpc::ServerUnaryReactor* call = nullptr;
    {
      common::MutexLock lock(mutex_);
      const bool queued = lock.Wait(wake_, stop, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        return !waiting_.empty();
      });
      if (!queued) return;
      call = waiting_.front();
      waiting_.pop_front();
    }
    // Cut short when the pool stops (the stop token wakes the wait), so shutting down never
    // waits for a whole delay. Nothing else notifies pause_, so new work cannot cut it short.
    {
      common::MutexLock lock(mutex_);
      lock.WaitFor(pause_, stop, delay_, [] { return false; });
    }
    call->Finish(grpc::Status::OK);
  }
}

}  // namespace rfid_agent::bench
