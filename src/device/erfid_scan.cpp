#include "device/erfid.h"
#include "device/reader_recovery.h"
#include "device/scan_run.h"

namespace rfid_agent::device {

bool eRfid::IsScanning() const {
  const std::shared_lock lock(mutex_);
  return run_ && run_->Active();
}

bool eRfid::stopScanLocked() {
  std::shared_ptr<ScanRun> run;
  bool active = false;
  {
    const std::unique_lock lock(mutex_);
    run = run_;
    if (run && run->Active()) {
      run->Cancel();
      active = true;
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
    const std::shared_lock lock(mutex_);
    if (setUpFailure_) return setUpFailure_;
  }
  // A scan asked for while the reader is down starts once it is back.
  wantScan(true);
  return startScan();
}

void eRfid::wantScan(bool wanted) {
  const std::lock_guard recovery(recoveryMutex_);
  if (recovery_) recovery_->ResumeScan(wanted);
}

bool eRfid::stopScan() {
  const std::lock_guard lifecycle(scanLifecycle_);
  return stopScanLocked();
}

common::Error eRfid::startScan() {
  const std::lock_guard lifecycle(scanLifecycle_);
  stopScanLocked();
  std::shared_ptr<ScanRun> run;
  {
    const std::unique_lock lock(mutex_);
    if (!deviceCtx_) return {};
    auto [context, cancel] = common::WithCancel(deviceCtx_);
    run = std::make_shared<ScanRun>(*this, std::move(context), std::move(cancel));
    run_ = run;
  }
  run->Start();
  return {};
}

}  // namespace rfid_agent::device
