#include "rpc/gateway_security.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace rfid_agent::rpc {

namespace {

enum class PemKind { Certificate, PrivateKey };

// A PEM block of the kind: "-----BEGIN CERTIFICATE-----", or any private key ("PRIVATE KEY",
// "RSA PRIVATE KEY", "EC PRIVATE KEY"), with its END line after it.
bool HoldsPem(std::string_view text, PemKind kind) {
  for (std::size_t begin = text.find("-----BEGIN "); begin != std::string_view::npos;
       begin = text.find("-----BEGIN ", begin + 1)) {
    const std::size_t labelStart = begin + std::string_view("-----BEGIN ").size();
    const std::size_t labelEnd = text.find("-----", labelStart);
    if (labelEnd == std::string_view::npos) return false;
    const std::string_view label = text.substr(labelStart, labelEnd - labelStart);
    const bool wanted =
        kind == PemKind::Certificate ? label == "CERTIFICATE" : label.ends_with("PRIVATE KEY");
    if (wanted &&
        text.find(fmt::format("-----END {}-----", label), labelEnd) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The file's content, or an error naming the key, the path and the cause.
common::Result<std::string> ReadPem(std::string_view key, const std::string& path, PemKind kind) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int cause = errno;
    return common::Error::New(fmt::format("'{}' cannot be read from {}: {}", key, path,
                                          std::generic_category().message(cause)));
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    return common::Error::New(fmt::format("'{}' cannot be read from {}", key, path));
  }
  std::string text = std::move(content).str();
  if (!HoldsPem(text, kind)) {
    return common::Error::New(
        fmt::format("'{}' ({}) holds no PEM {}", key, path,
                    kind == PemKind::Certificate ? "certificate" : "private key"));
  }
  return text;
}

}  // namespace

common::Result<GatewaySecurity> LoadGatewaySecurity(const common::Config& config) {
  GatewaySecurity security;
  if (!config.GatewayTls) return security;
  security.tls = true;
  security.serverName = config.GatewayServerName;
  if (config.GatewayCert.empty() != config.GatewayKey.empty()) {
    return common::Error::New(
        config.GatewayCert.empty()
            ? "'gateway-key' is set without 'gateway-cert': a client certificate needs both"
            : "'gateway-cert' is set without 'gateway-key': a client certificate needs both");
  }
  if (!config.GatewayCa.empty()) {
    auto roots = ReadPem("gateway-ca", config.GatewayCa, PemKind::Certificate);
    if (!roots.ok()) return roots.error();
    security.rootCertificates = std::move(roots).value();
  }
  if (!config.GatewayCert.empty()) {
    auto chain = ReadPem("gateway-cert", config.GatewayCert, PemKind::Certificate);
    if (!chain.ok()) return chain.error();
    auto key = ReadPem("gateway-key", config.GatewayKey, PemKind::PrivateKey);
    if (!key.ok()) return key.error();
    security.certificateChain = std::move(chain).value();
    security.privateKey = std::move(key).value();
  }
  return security;
}

std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(const GatewaySecurity& security) {
  if (!security.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = security.rootCertificates;
  options.pem_cert_chain = security.certificateChain;
  options.pem_private_key = security.privateKey;
  return grpc::SslCredentials(options);
}

void ApplySecurity(const GatewaySecurity& security, grpc::ChannelArguments& arguments) {
  if (security.tls && !security.serverName.empty()) {
    arguments.SetSslTargetNameOverride(security.serverName);
  }
}

}  // namespace rfid_agent::rpc
