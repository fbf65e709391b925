#include "device/erfid.h"
#include "device/reader_recovery.h"
#include "device/scan_run.h"

namespace rfid_agent::device {

bool eRfid::IsScanning() const {
  const common::ReaderLock lock(mutex_);
  return run_ && run_->Active();
}

bool eRfid::stopScanLocked() {
  std::shared_ptr<ScanRun> run;
  bool active = false;
  {
    const common::WriterLock lock(mutex_);
    run = run_;
    if (run) {
      active = run->Active();
      // Also for a run already ending: it may be waiting on a link interrupted since.
      run->Cancel();
    }
  }
  // Outside the device lock: the run's clean-up reads the device.
  if (run) run->WaitFinished();
  return active;
}

bool eRfid::ScanStop() {
  wantScan(false);
  return stopScan();
}

common::Error eRfid::ScanStart() {
  {
    const common::ReaderLock lock(mutex_);
    if (setUpFailure_) return setUpFailure_;
  }
  // A scan asked for while the reader is down starts once it is back.
  wantScan(true);
  return startScan();
}

void eRfid::wantScan(bool wanted) {
  const common::MutexLock recovery(recoveryMutex_);
  if (recovery_) recovery_->ResumeScan(wanted);
}

bool eRfid::stopScan() {
  const common::MutexLock lifecycle(scanLifecycle_);
  return stopScanLocked();
}

common::Error eRfid::startScan() {
  const common::MutexLock lifecycle(scanLifecycle_);
  stopScanLocked();
  std::shared_ptr<ScanRun> run;
  {
    const common::WriterLock lock(mutex_);
    // A closed device starts no run: its loop may have stopped, and a run that never began
    // would never finish either.
    if (!deviceCtx_ || deviceCtx_->Done() || !loop_) return {};
    auto [context, cancel] = common::WithCancel(deviceCtx_);
    run = std::make_shared<ScanRun>(*this, std::move(context), std::move(cancel));
    run_ = run;
  }
  run->Start();
  return {};
}

}  // namespace rfid_agent::device
