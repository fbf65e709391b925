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
    const std::lock_guard lock(mutex_);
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
    const std::lock_guard lock(mutex_);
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
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
      call = waiting_.front();
      waiting_.pop_front();
    }
    // Cut short when the pool stops (the stop token wakes the wait), so shutting down never
    // waits for a whole delay. Nothing else notifies pause_, so new work cannot cut it short.
    {
      std::unique_lock lock(mutex_);
      pause_.wait_for(lock, stop, delay_, [] { return false; });
    }
    call->Finish(grpc::Status::OK);
  }
}

}  // namespace rfid_agent::bench
