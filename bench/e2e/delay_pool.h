#pragma once

#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace rfid_agent::bench {

// A slow gateway's workers: each takes one waiting call, holds it for the delay, then answers
// it. With W workers and delay D the gateway answers at most W / D calls per second; calls
// beyond that wait their turn, as they would at a busy gateway.
class DelayPool {
 public:
  DelayPool(int workers, std::chrono::milliseconds delay);
  DelayPool(const DelayPool&) = delete;
  DelayPool& operator=(const DelayPool&) = delete;
  ~DelayPool();

  // Takes the call; it is answered (Finish with OK) by a worker later, or at once once stopped.
  void Submit(grpc::ServerUnaryReactor* call);
  // Answers every waiting call at once and joins the workers; later calls are answered at once.
  void Stop();

 private:
  void work(const std::stop_token& stop);

  const std::chrono::milliseconds delay_;
  common::Mutex mutex_;
  std::condition_variable_any wake_;   // a call is waiting
  std::condition_variable_any pause_;  // a worker holds a call; woken by stopping only
  std::deque<grpc::ServerUnaryReactor*> waiting_ ABSL_GUARDED_BY(mutex_);
  bool stopped_ ABSL_GUARDED_BY(mutex_) = false;
  std::vector<std::jthread> workers_;
};

}  // namespace rfid_agent::bench
