#include "common/catalogue.h"
#include "device/erfid.h"
#include "device/reader_recovery.h"

namespace rfid_agent::device {

bool eRfid::recoveryEnabled() const {
  const common::ReaderLock lock(mutex_);
  if (!config_ || !config_->has_value()) return false;
  const auto& fields = config_->value().fields();
  const auto found = fields.find("reconnect");
  return found != fields.end() && found->second.has_bool_value() && found->second.bool_value();
}

bool eRfid::linkFailed(common::Error cause, bool fromScan) {
  if (!deviceCtx_ || deviceCtx_->Done() || !AutoReconnect() || !recoveryEnabled()) {
    return false;
  }
  std::shared_ptr<rfid::Connector> connection;
  {
    const common::ReaderLock lock(mutex_);
    connection = connection_;
  }
  // The link is gone: nothing waits on it until the recovery connects anew.
  if (connection) connection->Interrupt();
  const bool resume = fromScan || IsScanning();

  std::unique_ptr<ReaderRecovery> ended;
  const common::MutexLock lock(recoveryMutex_);
  if (!recoveryAllowed_) return false;
  if (recovery_ && recovery_->Fail(cause)) return true;
  // A recovery that has ended has nothing left to do but return: joining it cannot block.
  ended = std::move(recovery_);
  recovery_ = std::make_unique<ReaderRecovery>(*this, deviceCtx_, std::move(cause), resume);
  return true;
}

void eRfid::linkProven() {
  const common::MutexLock lock(recoveryMutex_);
  if (recovery_) recovery_->LinkProven();
}

void eRfid::stopRecovery() {
  std::unique_ptr<ReaderRecovery> recovery;
  {
    const common::MutexLock lock(recoveryMutex_);
    recovery = std::move(recovery_);
    recoveryAllowed_ = false;
  }
  // Its attempt in progress is interrupted by the cancellation; the thread is joined here.
  if (recovery) recovery->Stop();
}

common::Error eRfid::reconnect(const common::ContextPtr& attempt) {
  stopScan();
  std::shared_ptr<rfid::Connector> connection;
  {
    const common::ReaderLock lock(mutex_);
    connection = connection_;
  }
  if (!connection) return common::ErrDeviceNotConnected;
  if (attempt->Done()) return attempt->Err();
  connection->Resume();
  // Registered after Resume: a stop that comes at any point from here interrupts the attempt.
  const common::Registration abort = attempt->OnDone([connection] { connection->Interrupt(); });
  common::Error failure = setUpLink();
  // An attempt the recovery's end cut short is no result of its own.
  if (!attempt->Done()) {
    thingMetrics_
        ->recoveries[metrics::IndexOf(failure ? metrics::Outcome::Failure
                                              : metrics::Outcome::Success)]
        .Add();
  }
  return failure;
}

}  // namespace rfid_agent::device
