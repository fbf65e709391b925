#include "device/reachability.h"

#include "rfid/connector.h"

namespace rfid_agent::device {

common::Error ProbeReader(const common::ContextPtr& ctx, std::string_view ip, std::uint16_t port) {
  const std::shared_ptr<rfid::Connector> probe = rfid::NewConnector();
  if (common::Error error = probe->SetIp(ip)) return error;
  probe->SetPort(port);
  // An interruption that comes before the dial begins still ends it at once.
  const common::Registration abort = ctx->OnDone([probe] { probe->Interrupt(); });
  const common::Error error = probe->Connect(rfid::DefaultConnectTimeout);
  (void)probe->Disconnect();
  if (ctx->Done()) return ctx->Err();
  return error;
}

}  // namespace rfid_agent::device
