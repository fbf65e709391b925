#pragma once

#include <grpcpp/completion_queue.h>

#include <thread>

#include "common/progress_monitor.h"

namespace rfid_agent::rpc {

// What a queued operation does once gRPC has finished it. Its address is the operation's tag.
class Completion {
 public:
  // Runs once on the completion thread; ok is false when the operation did not succeed (a call
  // that failed still finishes with ok: its status says how it ended).
  virtual void Completed(bool ok) = 0;

 protected:
  ~Completion() = default;
};

// One thread of a connection's own that runs the completions of its outbound calls.
//
// gRPC's callback API would run them on a pool the library starts for the whole process and
// sizes by the machine's cores (half of them, 2 to 16 threads), whatever cores the agent may run
// on. A completion here is a few stores and a post, so one thread is plenty, and it belongs to
// the connection: started with it, joined by its owner, never ended on a gRPC thread.
//
// Every operation started on Queue() must finish before the CompletionThread is destroyed: its
// destructor shuts the queue down, runs the completions still queued, and joins the thread.
class CompletionThread {
 public:
  CompletionThread();
  ~CompletionThread();
  CompletionThread(const CompletionThread&) = delete;
  CompletionThread& operator=(const CompletionThread&) = delete;

  // The queue to start operations on; each operation's tag must be a Completion*.
  grpc::CompletionQueue* Queue() { return &queue_; }
  static void* Tag(Completion* completion) { return completion; }

 private:
  void run();

  grpc::CompletionQueue queue_;
  // Busy while a completion runs: one that never returns shows as a stuck thread.
  common::Heartbeat heartbeat_{"call completions"};
  std::jthread thread_;
};

}  // namespace rfid_agent::rpc
