#include "rpc/completion_thread.h"

namespace rfid_agent::rpc {

CompletionThread::CompletionThread() : thread_([this] { run(); }) {}

CompletionThread::~CompletionThread() {
  queue_.Shutdown();
  thread_ = std::jthread();
}

void CompletionThread::run() {
  void* tag = nullptr;
  bool ok = false;
  // Next returns false only once the queue is shut down and drained.
  while (queue_.Next(&tag, &ok)) {
    const common::BusyScope busy(heartbeat_);
    static_cast<Completion*>(tag)->Completed(ok);
  }
}

}  // namespace rfid_agent::rpc
