#include "gateway_sim/command_stream.h"

#include <tuple>
#include <utility>

namespace rfid_agent::gateway_sim {

CommandSession::CommandSession(CommandReactor* reactor) : reactor_(reactor) {
  std::tie(ended_, end_) = common::WithCancel(common::Context::Background());
}

std::optional<std::uint64_t> CommandSession::Send(const gateway::AgentCommand& command) {
  const common::RecursiveMutexLock lock(mutex_);
  if (finished_ || reactor_ == nullptr) return std::nullopt;
  outgoing_.push_back(command);
  if (!writing_) writeNext();
  return ++sent_;
}

void CommandSession::Finish(const grpc::Status& status) {
  const common::RecursiveMutexLock lock(mutex_);
  if (finished_ || reactor_ == nullptr) return;
  finished_ = true;
  if (writing_) {
    pendingFinish_ = status;
  } else {
    reactor_->Finish(status);
  }
}

void CommandSession::WriteDone(bool ok) {
  const common::RecursiveMutexLock lock(mutex_);
  writing_ = false;
  if (!outgoing_.empty()) outgoing_.pop_front();
  if (!ok) {
    // The failure first: it ends the stream whether or not a finish is waiting, so nothing is
    // written after it. A finish asked for while the write was in flight keeps its status.
    outgoing_.clear();
    if (!finished_) {
      finished_ = true;
      pendingFinish_ = grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
    }
  }
  if (pendingFinish_) {
    // Taken out before the call: a reaction it runs on this thread must not finish again.
    const grpc::Status status = *std::exchange(pendingFinish_, std::nullopt);
    reactor_->Finish(status);
    return;
  }
  if (!finished_ && !outgoing_.empty()) writeNext();
}

void CommandSession::Done() {
  {
    const common::RecursiveMutexLock lock(mutex_);
    reactor_ = nullptr;
  }
  // Outside the lock: what is bound to the stream may call back into the session.
  end_();
}

void CommandSession::writeNext() {
  writing_ = true;
  reactor_->StartWrite(&outgoing_.front());
}

CommandStream::CommandStream() : session_(std::make_shared<CommandSession>(this)) {}

void CommandStream::OnReadDone(bool ok) {
  if (!ok) {
    // The agent half-closed or the call ended: nothing more arrives.
    session_->Finish(grpc::Status::OK);
    return;
  }
  if (onAck) onAck(ack_);
  StartRead(&ack_);
}

void CommandStream::OnWriteDone(bool ok) {
  session_->WriteDone(ok);
}

void CommandStream::OnDone() {
  session_->Done();
  if (onDone) onDone();
  delete this;
}

}  // namespace rfid_agent::gateway_sim
