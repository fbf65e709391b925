#include <atomic>
#include <cmath>
#include <limits>

#include "common/catalogue.h"
#include "device/erfid.h"
#include "device/errors.h"
#include "device/scan_mode.h"
#include "rfid/errors.h"
#include "rfid/protocol/payloads/errors.h"
#include "rfid/protocol/payloads/memory.h"
#include "rfid/protocol/payloads/power.h"

namespace rfid_agent::device {
namespace {

namespace payloads = rfid::protocol::payloads;
using google::protobuf::Struct;
using google::protobuf::Value;

// A number truncated toward zero; anything else (or a number out of range) counts as 0.
int IntegerOf(const Struct& parent, const std::string& key) {
  const auto found = parent.fields().find(key);
  if (found == parent.fields().end() || !found->second.has_number_value()) return 0;
  const double number = std::trunc(found->second.number_value());
  if (!(number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max())) {
    return 0;
  }
  return static_cast<int>(number);
}

// Counts a link set-up in progress for as long as it lives.
class SetUpInProgress {
 public:
  explicit SetUpInProgress(std::atomic<int>& count) : count_(count) { ++count_; }
  ~SetUpInProgress() { --count_; }
  SetUpInProgress(const SetUpInProgress&) = delete;
  SetUpInProgress& operator=(const SetUpInProgress&) = delete;

 private:
  std::atomic<int>& count_;
};

const Value* FieldOf(const Struct& parent, const std::string& key) {
  const auto found = parent.fields().find(key);
  return found == parent.fields().end() ? nullptr : &found->second;
}

}  // namespace

common::Error eRfid::Connect() {
  // A closed device stays closed: its end interrupted the link for good.
  if (deviceCtx_ && deviceCtx_->Done()) return deviceCtx_->Err();
  {
    const common::MutexLock lock(recoveryMutex_);
    recoveryAllowed_ = true;
  }
  {
    const common::ReaderLock lock(mutex_);
    if (connection_) connection_->Resume();
  }
  common::Error failure = setUpLink();
  thingMetrics_
      ->connects[metrics::IndexOf(failure ? metrics::Outcome::Failure : metrics::Outcome::Success)]
      .Add();
  const common::WriterLock lock(mutex_);
  setUpFailure_ = failure;
  return failure;
}

common::Error eRfid::setUpLink() {
  const SetUpInProgress inProgress(settingUp_);
  const auto configuration = ConfigurationValue();
  if (!configuration.ok()) return configuration.error();
  const Struct& config = **configuration;

  std::shared_ptr<rfid::Connector> connection;
  {
    const common::WriterLock lock(mutex_);
    if (!connection_ || !client_) newLinkLocked();
    connection = connection_;
  }
  const std::shared_ptr<rfid::Client> client = linkClient();

  const Value* address = FieldOf(config, "address");
  if (address == nullptr || !address->has_string_value() || address->string_value().empty()) {
    return common::ErrInvalidAddress;
  }
  thingMetrics_->SetAddress(address->string_value());
  {
    // Opening the link is an exchange like any other: none runs beside it.
    const common::MutexLock exchange(exchangeMutex_);
    if (common::Error error = connection->SetIp(address->string_value())) return error;
    if (common::Error error = connection->Connect(rfid::DefaultConnectTimeout)) return error;
    (void)client->ScanStop();
    if (common::Error error = client->SetScanMode(payloads::Mode::FilteredSearchMode)) {
      return error;
    }
  }

  const Value* power = FieldOf(config, "power");
  if (power == nullptr || !power->has_struct_value()) return ErrPowerNotFound;
  if (common::Error error = SetPower(IntegerOf(power->struct_value(), "tx"),
                                     IntegerOf(power->struct_value(), "rx"))) {
    return error;
  }

  const Value* region = FieldOf(config, "region");
  return SetRegion(region != nullptr && region->has_string_value() ? region->string_value() : "");
}

common::Error eRfid::Disconnect() {
  stopRecovery();
  std::shared_ptr<rfid::Connector> connection;
  {
    const common::ReaderLock lock(mutex_);
    connection = connection_;
  }
  // The link is going: the scan's stop request is still sent, but nothing waits on a reader
  // that has stopped answering.
  if (connection) connection->Interrupt();
  ScanStop();
  if (!connection) return {};
  // Closed after the exchange under way, which the interruption ends at once: that exchange
  // fails as interrupted, not on a link closed beneath it.
  const common::MutexLock exchange(exchangeMutex_);
  return connection->Disconnect();
}

common::Error eRfid::Close() {
  if (deviceCancel_) deviceCancel_();
  // Gone for the agent, whatever its runs still report on their way out.
  stateCount_.Retire();
  thingMetricsShown_.Release();
  return Disconnect();
}

common::Error eRfid::request(const std::function<common::Error(rfid::Client&)>& operation) {
  const bool restart = stopScan();
  if (restart) {
    publish(ScanInterruptedUpdate());
  }
  common::Error result = common::ErrDeviceNotConnected;
  if (const std::shared_ptr<rfid::Client> client = linkClient()) {
    const common::MutexLock exchange(exchangeMutex_);
    result = operation(*client);
  }
  // While the link is being set up, its caller reports the failure.
  if (settingUp_.load() == 0 && rfid::IsLinkFailure(result)) linkFailed(result, restart);
  if (restart) resumeScan();
  return result;
}

void eRfid::resumeScan() {
  const auto toMillis = [](std::chrono::nanoseconds span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  };
  publish(ScanStartedUpdate(IsContinuous(), toMillis(Interval()), toMillis(Duration())));
  (void)startScan();  // cannot fail: a run reports its own errors
}

common::Error eRfid::SetPower(int tx, int rx) {
  // The reader takes one byte per power value: range-checked only after narrowing, 282 dBm
  // would pass as 26.
  if (!payloads::IsValid(tx) || !payloads::IsValid(rx)) return payloads::ErrInvalidPower;
  const auto byte = [](int value) { return static_cast<std::uint8_t>(value); };
  return request([&](rfid::Client& client) { return client.WritePower(byte(tx), byte(rx)); });
}

common::Error eRfid::SetRegion(std::string_view region) {
  return request([&](rfid::Client& client) { return client.WriteRegion(region); });
}

common::Result<std::string> eRfid::ReadTag(std::string_view epc) {
  const auto filter = payloads::NewEPCFilter(epc);
  if (!filter.ok()) return filter.error();
  std::string text;
  const common::Error error = request([&](rfid::Client& client) {
    const auto memory = client.ReadMemory(payloads::Bank::BankUSER, 0, 32, *filter);
    if (!memory.ok()) return memory.error();
    text.assign(memory->begin(), memory->end());
    return common::Error();
  });
  if (error) return error;
  return text;
}

common::Error eRfid::WriteTag(std::string_view epc, std::string_view data) {
  const auto filter = payloads::NewEPCFilter(epc);
  if (!filter.ok()) return filter.error();
  const payloads::Bytes bytes(data.begin(), data.end());
  return request([&](rfid::Client& client) { return client.WriteMemory(0, bytes, *filter); });
}

}  // namespace rfid_agent::device
