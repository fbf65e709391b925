#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"
#include "device/device.h"
#include "device/presence.h"
#include "device/scan_mode.h"
#include "device/scan_report_settings.h"
#include "metrics/metrics.h"
#include "metrics/thing_metrics.h"
#include "outbound/service.h"
#include "rfid/client.h"
#include "rfid/connector.h"
#include "rfid/event_loop.h"
#include "rfid/reader_loops.h"

namespace rfid_agent::device {

class ReaderRecovery;
class ScanRun;

// One reader thing: its configuration, attributes, property definitions and scan settings,
// the reader link it owns (connector and client), and its scan runs.
class eRfid final : public Device {
 public:
  // An empty device with every field zero and no link (the sample that types the agent cache).
  eRfid();
  // place: the reader loop its scan runs read on, held for the device's life, which its owner
  // stops only once the device has been closed; without a loop the device starts no scan run.
  // scanListCapacity: the most
  // bytes a window's "scan" list takes in wire form.
  eRfid(std::uint64_t thingId, const common::ContextPtr& agentCtx,
        std::shared_ptr<outbound::Service> sender, rfid::LoopLease place, std::uint16_t readerPort,
        std::size_t scanListCapacity = kScanListCapacity);
  // Ends the device's context and waits for its scan run to finish.
  ~eRfid() override;

  eRfid(const eRfid&) = delete;
  eRfid& operator=(const eRfid&) = delete;

  bool AutoReconnect() const override;
  std::shared_ptr<gateway::Config> CloneConfiguration() const override;
  common::Error Close() override;
  common::Result<std::shared_ptr<const google::protobuf::Struct>> ConfigurationValue()
      const override;
  common::Error Connect() override;
  bool ContainsProperty(std::string_view name) const override;
  common::Error DeleteProperty(std::string_view name) override;
  common::Error Disconnect() override;
  std::chrono::nanoseconds Duration() const override;
  void EnableAutoReconnect(bool enable) override;
  common::Result<std::shared_ptr<const gateway::Property>> FindProperty(
      std::string_view name) const override;
  std::chrono::nanoseconds Interval() const override;
  std::string Ip() const override;
  std::string IpPort() const override;
  void PublishState(protoutils::ThingStatus status,
                    std::vector<protoutils::StateOption> options) override;
  bool IsContinuous() const override;
  bool IsScanning() const override;
  common::Result<std::string> ReadTag(std::string_view epc) override;
  common::Result<bool> SaveConfiguration(const gateway::Config& config) override;
  common::Result<bool> SaveProperty(const gateway::Property& property) override;
  common::Error ScanStart() override;
  bool ScanStop() override;
  void SetContinuous(bool continuous) override;
  void SetDuration(std::int64_t milliseconds) override;
  void SetInterval(std::int64_t milliseconds) override;
  common::Error SetPower(int tx, int rx) override;
  common::Error SetRegion(std::string_view region) override;
  std::uint64_t ThingId() const override;
  common::Result<bool> UpdateAttributes(const google::protobuf::Struct& attributes) override;
  common::Error WriteProperty(const gateway::Write& write) override;
  common::Error WriteTag(std::string_view epc, std::string_view data) override;

 private:
  friend class ReaderRecovery;
  friend class ScanRun;
  friend class WindowReport;

  // deviceScope: the device's context and its cancel, derived from the agent's.
  eRfid(std::uint64_t thingId, std::pair<common::ContextPtr, common::CancelFunc> deviceScope,
        std::shared_ptr<outbound::Service> sender, rfid::LoopLease place, std::uint16_t readerPort,
        std::size_t scanListCapacity);

  // Publishes property values without waiting for the gateway's answer.
  void publish(std::vector<outbound::PropertyDelta> deltas) const;
  // Publishes the first count entries of a list; the token tells when the gateway took them.
  outbound::WaitTokenPtr publishList(std::uint64_t thingId, std::string_view name,
                                     const std::shared_ptr<const protoutils::EncodedList>& list,
                                     std::size_t count) const;
  std::shared_ptr<rfid::Client> linkClient() const;
  // Time between two "scan" updates the configuration asks for; zero for every read.
  std::chrono::milliseconds reportInterval() const;
  // What "scan" holds and which reads join it, as the configuration asks.
  ScanReportSettings scanReport() const;
  // The thing's presence for a run that asks for it with departAfter, kept from run to run
  // while that stays the same; none (and the tracked tags forgotten) when it asks for none.
  // Reader loop only.
  std::shared_ptr<Presence> presenceFor(std::optional<std::chrono::milliseconds> departAfter);
  void publishPresence(const PresenceEvent& event) const;
  // The socket of the current link, for the reader loop to read a search from.
  rfid::Conn::Socket linkSocket() const;
  // Makes connector and client anew over a new link.
  void newLinkLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Connects and sets the reader up from the saved configuration (Connect without its checks).
  common::Error setUpLink();

  // The configuration's "reconnect": whether a lost link of a reader connected on request is
  // brought back by the device itself. Not to be confused with AutoReconnect, which only says
  // that the reader was connected on request.
  bool recoveryEnabled() const ABSL_LOCKS_EXCLUDED(mutex_);
  // The link of a connected reader failed (fromScan: in a scan run). With recovery enabled,
  // interrupts the link, hands the failure to a recovery (started when none runs) and returns
  // true; otherwise false, and the caller reports the failure itself.
  bool linkFailed(common::Error cause, bool fromScan) ABSL_LOCKS_EXCLUDED(mutex_, recoveryMutex_);
  // A reading window went through up to the reader's answer to its stop: tells a recovery
  // that the link it brought back works.
  void linkProven();
  // Ends a recovery, waits for its thread, and allows none until the next Connect.
  void stopRecovery() ABSL_LOCKS_EXCLUDED(recoveryMutex_);
  // One attempt of a recovery: ends the scan run, then connects anew unless attempt ends.
  common::Error reconnect(const common::ContextPtr& attempt);
  // Starts the scan again with its stored settings, announcing its mode as a request does.
  void resumeScan();
  // Ends the active run and waits for the clean-up of the latest run.
  bool stopScanLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(scanLifecycle_) ABSL_LOCKS_EXCLUDED(mutex_);
  // ScanStop and ScanStart without a word on what the user wants: the request gate and the
  // recovery suspend and restart a scan, they do not end or ask for one.
  bool stopScan() ABSL_LOCKS_EXCLUDED(scanLifecycle_, mutex_);
  common::Error startScan() ABSL_LOCKS_EXCLUDED(scanLifecycle_, mutex_);
  // Records whether the user wants a scan, for a recovery to restore once the reader is back.
  void wantScan(bool wanted) ABSL_LOCKS_EXCLUDED(recoveryMutex_);
  // The gate of one-off reader requests: stops a running scan, runs operation alone on the
  // link (under exchangeMutex_), then restarts the scan.
  common::Error request(const std::function<common::Error(rfid::Client&)>& operation)
      ABSL_LOCKS_EXCLUDED(scanLifecycle_, mutex_, exchangeMutex_);

  // Lock order: scanLifecycle_ before mutex_. exchangeMutex_ and recoveryMutex_ are taken with
  // no other lock of the device held, and nothing of the device is locked under them (only the
  // link's and the recovery's own locks). mutex_ is only ever held briefly, never across reader
  // or gateway I/O, so accessors do not wait on the reader.

  // Fixed at construction: read without a lock.
  const std::uint64_t thingId_ = 0;
  const std::shared_ptr<outbound::Service> sender_;
  const common::ContextPtr deviceCtx_;
  const common::CancelFunc deviceCancel_;
  // The device's place on its loop, given back when the device goes.
  const rfid::LoopLease place_{};
  // Held, not owned: its owner stops it, and a run or a late post then finds it inert instead of
  // gone.
  const std::shared_ptr<rfid::EventLoop> loop_ = place_.Loop();
  const std::uint16_t readerPort_ = rfid::DefaultTCPPort;
  const std::size_t scanListCapacity_ = kScanListCapacity;
  // The reader loop's only: every run of the device reads on that loop.
  std::shared_ptr<Presence> presence_;

  // One exchange at a time on the link outside a scan run (the client takes no lock of its
  // own): held for the link's opening and first requests, for each request of the gate, and
  // for closing the link.
  common::Mutex exchangeMutex_;

  mutable common::SharedMutex mutex_;
  std::shared_ptr<const gateway::Config> config_ ABSL_GUARDED_BY(mutex_);
  std::shared_ptr<rfid::Connector> connection_ ABSL_GUARDED_BY(mutex_);
  std::shared_ptr<rfid::Client> client_ ABSL_GUARDED_BY(mutex_);
  // The device's end interrupts the link, so no exchange outlives it waiting on a silent reader.
  common::Registration interruptLinkOnEnd_ ABSL_GUARDED_BY(mutex_);
  bool continuous_ ABSL_GUARDED_BY(mutex_) = false;
  std::chrono::nanoseconds duration_ ABSL_GUARDED_BY(mutex_){0};
  std::chrono::nanoseconds interval_ ABSL_GUARDED_BY(mutex_){0};
  std::shared_ptr<const google::protobuf::Struct> attributes_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<const gateway::Property>, std::less<>> properties_
      ABSL_GUARDED_BY(mutex_);
  bool autoReconnect_ ABSL_GUARDED_BY(mutex_) = false;  // connected on request (see AutoReconnect)
  // Why the last Connect could not set the reader up, until a Connect succeeds: there is no
  // link to scan on, so scans are refused with it.
  common::Error setUpFailure_ ABSL_GUARDED_BY(mutex_);
  // Link set-ups under way: their request failures are theirs to report.
  std::atomic<int> settingUp_{0};
  // The reader in the agent's counts of readers by state, from its first report until Close.
  metrics::ReaderStateCount stateCount_;
  // The thing's own counts, shown from the device's making until Close (the sample device's are
  // never shown). Bumped lock-free by its scan runs.
  const std::shared_ptr<metrics::ThingMetrics> thingMetrics_ =
      std::make_shared<metrics::ThingMetrics>(thingId_);
  metrics::ThingRegistration thingMetricsShown_;

  // Serialises starting and stopping runs, so a stop always waits for the run it ended. Lock
  // order: scanLifecycle_, then mutex_.
  common::Mutex scanLifecycle_ ABSL_ACQUIRED_BEFORE(mutex_);
  // The latest run; its context is the device's scan context. Changed only with scanLifecycle_
  // held as well.
  std::shared_ptr<ScanRun> run_ ABSL_GUARDED_BY(mutex_);

  // Declared last, so that it ends first: its thread uses the device.
  common::Mutex recoveryMutex_;
  std::unique_ptr<ReaderRecovery> recovery_ ABSL_GUARDED_BY(recoveryMutex_);
  // Cleared when the link is closed on purpose, set again by Connect.
  bool recoveryAllowed_ ABSL_GUARDED_BY(recoveryMutex_) = true;
};

// A new device for the thing, its context derived from the agent's, its scan runs on the loop of
// place, reaching its reader on readerPort; scanListCapacity as for the constructor.
std::shared_ptr<eRfid> NewDevice(std::uint64_t thingId, const common::ContextPtr& agentCtx,
                                 std::shared_ptr<outbound::Service> sender, rfid::LoopLease place,
                                 std::uint16_t readerPort = rfid::DefaultTCPPort,
                                 std::size_t scanListCapacity = kScanListCapacity);
// The empty sample device.
std::shared_ptr<eRfid> ERfid();

}  // namespace rfid_agent::device
