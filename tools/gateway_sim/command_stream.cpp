#include "gateway_sim/command_stream.h"

#include <tuple>

namespace rfid_agent::gateway_sim {

void CommandStream::OnReadDone(bool ok) {
  if (!ok) {
    if (onReadEnd) onReadEnd();
    return;
  }
  if (onAck) onAck(ack_);
  StartRead(&ack_);
}

void CommandStream::OnWriteDone(bool ok) {
  if (onWriteDone) onWriteDone(ok);
}

void CommandStream::OnDone() {
  if (onDone) onDone();
  delete this;
}

Session::Session(CommandReactor* reactor) : reactor_(reactor) {
  std::tie(ended_, end_) = common::WithCancel(common::Context::Background());
}

bool Session::Send(const gateway::AgentCommand& command) {
  const common::RecursiveMutexLock lock(mutex_);
  if (finished_ || reactor_ == nullptr) return false;
  outgoing_.push_back(command);
  if (!writing_) writeNext();
  return true;
}

void Session::Finish(const grpc::Status& status) {
  const common::RecursiveMutexLock lock(mutex_);
  if (finished_ || reactor_ == nullptr) return;
  finished_ = true;
  if (writing_) {
    pendingFinish_ = status;
  } else {
    reactor_->Finish(status);
  }
}

void Session::WriteDone(bool ok) {
  const common::RecursiveMutexLock lock(mutex_);
  writing_ = false;
  if (!outgoing_.empty()) outgoing_.pop_front();
  if (!ok) {
    outgoing_.clear();
    if (pendingFinish_) {
      reactor_->Finish(*pendingFinish_);
      pendingFinish_.reset();
    } else if (!finished_) {
      finished_ = true;
      reactor_->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    }
    return;
  }
  if (pendingFinish_) {
    reactor_->Finish(*pendingFinish_);
    pendingFinish_.reset();
    return;
  }
  if (!finished_ && !outgoing_.empty()) writeNext();
}

void Session::Done() {
  {
    const common::RecursiveMutexLock lock(mutex_);
    reactor_ = nullptr;
  }
  // Outside the lock: what is bound to the stream may call back into the session.
  end_();
}

void Session::writeNext() {
  writing_ = true;
  reactor_->StartWrite(&outgoing_.front());
}

}  // namespace rfid_agent::gateway_sim
