#include "device/reachability.h"

#include "rfid/connector.h"

namespace rfid_agent::device {

common::Error ProbeReader(std::string_view ip, std::uint16_t port) {
  const std::shared_ptr<rfid::Connector> probe = rfid::NewConnector();
  if (common::Error error = probe->SetIp(ip)) return error;
  probe->SetPort(port);
  if (common::Error error = probe->Connect(rfid::DefaultConnectTimeout)) return error;
  (void)probe->Disconnect();
  return {};
}

}  // namespace rfid_agent::device
